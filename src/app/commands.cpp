#include "app/commands.h"

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "app/progress_line.h"
#include "base/failure.h"
#include "batch/job_run.h"
#include "job/journal.h"
#include "log/exit_status.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/interruptions.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "transport/http_engine.h"
#include "transport/http_environment.h"

namespace jsonbatch::app {

namespace {

constexpr std::string_view kClearLogsCommand = "-clearLogs";
constexpr std::string_view kClearCommand = "-clear";

// A job folder to remove, opened with the folder that holds it.
struct Removable {
  platform::Folder parent;
  platform::Folder folder;
};

// The job folder `path` (cleaned) of `uuid`, opened for removal; nothing
// when it is not there. Only a real folder strictly inside the base folder
// may be removed: a command line must never be able to remove the base
// folder, anything outside it, or a link's target. The folders are
// opened one name at a time from the base folder and none may be a link, so
// the folder checked is the folder removed, whatever is renamed meanwhile.
Result<std::optional<Removable>> checkRemoval(
    const std::filesystem::path& absPath, const std::filesystem::path& path,
    const std::string& uuid) {
  auto refuse = [&uuid](std::string_view why) {
    return fail(fmt::format("cannot clear \"{}\": {}", uuid, why));
  };
  constexpr std::string_view notInsideBase =
      "it does not lead to a folder inside the base folder";
  switch (platform::containmentIn(absPath, path)) {
    case platform::Containment::outside:
      return refuse("it is outside the base folder");
    case platform::Containment::base:
      return refuse("it is the base folder itself");
    case platform::Containment::inside:
      break;
  }
  platform::Walked<platform::Folder> parent = platform::openInBase(
      absPath, path.parent_path(), platform::LastName::folder);
  if (!parent) {
    switch (parent.error().blocked) {
      case platform::Blocked::missing:
      case platform::Blocked::notAFolder:
        return std::optional<Removable>();
      case platform::Blocked::link:
        return refuse(notInsideBase);
      case platform::Blocked::refused:
        break;
    }
    return refuse(parent.error().reason);
  }
  platform::Walked<platform::Folder> folder =
      parent->openBeneath(path.filename(), platform::LastName::folder);
  if (!folder) {
    switch (folder.error().blocked) {
      case platform::Blocked::missing:
        return std::optional<Removable>();
      case platform::Blocked::notAFolder:
        return refuse("it is not a folder");
      case platform::Blocked::link:
        // Refused either way; where the link points only chooses the words.
        return refuse(platform::resolvesStrictlyInside(absPath, path)
                          ? "it is a symbolic link, not a folder"
                          : notInsideBase);
      case platform::Blocked::refused:
        break;
    }
    return refuse(folder.error().reason);
  }
  return std::optional<Removable>(
      Removable{std::move(*parent), std::move(*folder)});
}

// Entries of the error log say where a failure passed on its way up.
void logWrapped(log::ErrorLog& logFile, const Failure& err,
                std::string_view fnc, std::string_view desc) {
  log::loggErrorMessage(logFile, errWrap(err, fnc, desc).text);
}

// A job that cannot start is logged, wrapped once more, and its own text
// printed on standard output as the entry shows it: the job name or the job
// file's text in it must not act on a terminal there either.
void cannotStart(log::ErrorLog& logFile, const Failure& err,
                 std::string_view desc) {
  logWrapped(logFile, err, "main", desc);
  platform::writeStream(platform::Stream::output,
                        log::entryMessage(err.text) + '\n');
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
    if (arguments[1] == kClearLogsCommand) return {CommandForm::clearLogs, {}};
    return {CommandForm::runJob, std::string(arguments[1])};
  }
  if (arguments.size() == 3 && arguments[1] == kClearCommand) {
    return {CommandForm::clearTempFiles, std::string(arguments[2])};
  }
  return {};
}

void runJob(const std::filesystem::path& absPath, const std::string& uuid,
            log::ErrorLog& logFile) {
  // Set up before the run and held until it ends, so that no engine can
  // outlive it.
  Result<transport::CurlGlobal> curl = transport::CurlGlobal::init();
  if (!curl) {
    cannotStart(logFile, curl.error(), "curl, err = CurlGlobal::init()");
    return;
  }
  const batch::RunSetup setup{*curl,
                              transport::networkEnvironmentFromProcess()};
  // A file-size limit makes a write fail, logged, rather than end the
  // process with result.json half-written and the journal cut.
  platform::ignoreFileSizeSignal();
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
  Result<void> run = batch::callTessvan(absPath, uuid, logFile, setup, options);
  if (progressLine) progressLine->clear();
  if (!run) cannotStart(logFile, run.error(), "err = callTessvan(&arg)");
  // The caller sees the process end as the interruption ends it: by that
  // signal, or with the console's status on Windows.
  handlers.endAsInterrupted();
}

void clearLogs(const std::filesystem::path& absPath) {
  Result<void> emptied = platform::truncateExisting(
      platform::joinClean(absPath, log::errorLogName));
  if (!emptied) log::systemError(absPath, emptied.error().text);
}

void clearTempFiles(const std::filesystem::path& absPath,
                    const std::string& uuid, log::ErrorLog& logFile) {
  Result<std::optional<Removable>> removal =
      checkRemoval(absPath, platform::joinClean(absPath, uuid), uuid);
  if (!removal) {
    logWrapped(logFile, removal.error(), "clearTempFiles",
               "removal, err = checkRemoval(absPath, path, uuid)");
    return;
  }
  std::optional<Removable>& path = *removal;
  if (!path) return;
  // A running job holds its journal locked: removing its folder from under
  // it would lose its answers.
  if (auto running = platform::LockedFile::open(
          path->folder, job::journalFileName, platform::LockedOpen::existing);
      !running && running.error().kind == platform::LockFailure::Kind::busy) {
    logWrapped(logFile,
               fail(fmt::format("cannot clear \"{}\": job \"{}\" is already "
                                "running",
                                uuid, uuid)),
               "clearTempFiles",
               "removal, err = checkRemoval(absPath, path, uuid)");
    return;
  }
  Result<void> removed =
      platform::removeTree(path->parent, std::move(path->folder));
  if (!removed) {
    logWrapped(logFile, removed.error(), "clearTempFiles",
               "err = platform::removeTree(path)");
  }
}

int runProgram(std::span<const std::string_view> arguments) {
  // A job may want as many connections as the system lets the process have.
  platform::raiseOpenFileLimit();
  Result<std::filesystem::path> absPath = platform::executableFolder();
  if (!absPath) log::fatalExit(absPath.error().text);
  log::ErrorLog logFile = openErrorLog(*absPath);

  const Command command = chooseCommand(arguments);
  switch (command.form) {
    case CommandForm::runJob:
      runJob(*absPath, command.uuid, logFile);
      break;
    case CommandForm::clearLogs:
      clearLogs(*absPath);
      break;
    case CommandForm::clearTempFiles:
      clearTempFiles(*absPath, command.uuid, logFile);
      break;
    case CommandForm::nothing:
      break;
  }
  std::fflush(stdout);
  return exitOk;
}

}  // namespace jsonbatch::app
