#include "app/commands.h"

#include <fmt/format.h>

#include <cstdio>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/progress_line.h"
#include "batch/job_run.h"
#include "log/exit_status.h"
#include "log/failure.h"
#include "platform/paths.h"
#include "platform/platform.h"

namespace jsonbatch::app {

namespace {

constexpr std::string_view kClearLogsCommand = "-clearLogs";
constexpr std::string_view kClearCommand = "-clear";

enum class Removal { kRemove, kNothingThere };

// Whether `path`, the cleaned job folder of `uuid`, may be removed. Only a
// real folder strictly inside the base folder may: a command line must
// never be able to remove the base folder, anything outside it, or what a
// link leads to.
Result<Removal> checkRemoval(const std::filesystem::path& absPath,
                             const std::filesystem::path& path,
                             const std::string& uuid) {
  auto refuse = [&uuid](std::string_view why) {
    return fail(fmt::format("cannot clear \"{}\": {}", uuid, why));
  };
  switch (platform::placeWithin(absPath, path)) {
    case platform::Placement::kOutside:
      return refuse("it is outside the base folder");
    case platform::Placement::kBase:
      return refuse("it is the base folder itself");
    case platform::Placement::kInside:
      break;
  }
  // A link on the way may lead anywhere; what counts is where it ends.
  if (!platform::resolvesStrictlyInside(absPath, path)) {
    return refuse("it does not lead to a folder inside the base folder");
  }
  std::error_code error;
  const std::filesystem::file_status status =
      std::filesystem::symlink_status(path, error);
  if (status.type() == std::filesystem::file_type::not_found) {
    return Removal::kNothingThere;
  }
  if (error) return refuse(error.message());
  if (platform::isSymbolicLink(path)) {
    return refuse("it is a symbolic link, not a folder");
  }
  if (!std::filesystem::is_directory(status)) {
    return refuse("it is not a folder");
  }
  return Removal::kRemove;
}

// Entries of the error log say where a failure passed on its way up.
void logWrapped(log::ErrorLog& logFile, const Failure& err,
                std::string_view fnc, std::string_view desc) {
  log::loggErrorMessage(logFile, errWrap(err, fnc, desc).text);
}

log::ErrorLog openErrorLog(const std::filesystem::path& absPath) {
  Result<platform::AppendFile> logFile =
      log::openFile(absPath, log::errorLogName);
  if (!logFile) {
    // The run goes on without an error log; its entries are dropped.
    log::systemError(absPath, errWrap(logFile.error(), "main",
                                      "logFile, err = openFile(\"error.log\")")
                                  .text);
    return log::ErrorLog();
  }
  return log::ErrorLog(std::move(*logFile),
                       platform::joinClean(absPath, log::errorLogName));
}

}  // namespace

Command chooseCommand(std::span<const std::string_view> arguments) {
  if (arguments.size() == 2) {
    if (arguments[1] == kClearLogsCommand) return {CommandForm::kClearLogs, {}};
    return {CommandForm::kRunJob, std::string(arguments[1])};
  }
  if (arguments.size() == 3 && arguments[1] == kClearCommand) {
    return {CommandForm::kClearTempFiles, std::string(arguments[2])};
  }
  return {};
}

void runJob(const std::filesystem::path& absPath, const std::string& uuid,
            log::ErrorLog& logFile) {
  batch::StopRequests stop;
  // An interruption asks the run to stop; one after which the system ends
  // the process within seconds asks twice, so that nothing waits for what
  // is in flight.
  platform::InterruptionHandlers handlers(
      [&stop](std::string_view what, bool urgent) {
        stop.request(what);
        if (urgent) stop.request(what);
      });
  std::unique_ptr<ProgressLine> progressLine;
  batch::RunOptions options;
  options.stop = &stop;
  options.progress = watchOnTerminal(progressLine);
  if (progressLine) {
    options.unknownMembers = [&](const std::vector<std::string>& names) {
      progressLine->hint(names);
    };
    options.finished = [&](const batch::RunEnd& end) {
      progressLine->finish(end, ProgressLine::Clock::now());
    };
  }
  Result<void> err = batch::callTessvan(absPath, uuid, logFile, options);
  if (progressLine) progressLine->clear();
  if (!err) {
    logWrapped(logFile, err.error(), "main", "err = callTessvan(&arg)");
    platform::writeStream(platform::Stream::kOutput, err.error().text + '\n');
  }
  // The caller sees the process end as the interruption ends it: by that
  // signal, or with the console's status on Windows.
  handlers.endAsInterrupted();
}

void clearLogs(const std::filesystem::path& absPath) {
  Result<void> err = platform::truncateExisting(
      platform::joinClean(absPath, log::errorLogName));
  if (!err) log::systemError(absPath, err.error().text);
}

void clearTempFiles(const std::filesystem::path& absPath,
                    const std::string& uuid, log::ErrorLog& logFile) {
  const std::filesystem::path path = platform::joinClean(absPath, uuid);
  Result<Removal> removal = checkRemoval(absPath, path, uuid);
  if (!removal) {
    logWrapped(logFile, removal.error(), "clearTempFiles",
               "removal, err = checkRemoval(absPath, path, uuid)");
    return;
  }
  if (*removal == Removal::kNothingThere) return;
  Result<void> err = platform::removeTree(path);
  if (!err) {
    logWrapped(logFile, err.error(), "clearTempFiles",
               "err = platform::removeTree(path)");
  }
}

int runProgram(std::span<const std::string_view> arguments) {
  Result<std::filesystem::path> absPath = platform::executableFolder();
  if (!absPath) log::fatalExit(absPath.error().text);
  log::ErrorLog logFile = openErrorLog(*absPath);

  const Command command = chooseCommand(arguments);
  switch (command.form) {
    case CommandForm::kRunJob:
      runJob(*absPath, command.uuid, logFile);
      break;
    case CommandForm::kClearLogs:
      clearLogs(*absPath);
      break;
    case CommandForm::kClearTempFiles:
      clearTempFiles(*absPath, command.uuid, logFile);
      break;
    case CommandForm::kNothing:
      break;
  }
  std::fflush(stdout);
  return exitOk;
}

}  // namespace jsonbatch::app
