#include "app/commands.h"

#include <fmt/format.h>

#include <cstdio>
#include <system_error>

#include "batch/job_run.h"
#include "log/exit_status.h"
#include "platform/paths.h"
#include "platform/platform.h"

namespace jsonbatch::app {

namespace {

constexpr std::string_view kClearLogsOption = "-clearLogs";
constexpr std::string_view kClearOption = "-clear";

// Failure texts may hold line breaks of their own; the last line still ends
// with exactly one.
void printFailure(std::string_view text) {
  std::string line = fmt::format("jsonbatch: {}", text);
  if (!line.ends_with('\n')) line += '\n';
  std::fputs(line.c_str(), stderr);
}

int finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}

}  // namespace

Result<Command> parseCommand(std::span<const std::string_view> arguments) {
  // No arguments needs no explanation beyond the usage text.
  if (arguments.empty()) return fail(std::string());
  const std::string_view first = arguments.front();
  if (first == kClearLogsOption) {
    if (arguments.size() > 1) return fail("too many arguments");
    return Command{CommandKind::kClearLogs, {}};
  }
  if (first == kClearOption) {
    if (arguments.size() < 2) return fail("-clear needs a folder name");
    if (arguments.size() > 2) return fail("too many arguments");
    const std::string_view name = arguments[1];
    if (name.starts_with('-')) {
      return fail(fmt::format("a name cannot start with \"-\": \"{}\"", name));
    }
    return Command{CommandKind::kClearTempFiles, std::string(name)};
  }
  if (first.starts_with('-')) {
    return fail(fmt::format("unknown option \"{}\"", first));
  }
  if (arguments.size() > 1) return fail("too many arguments");
  return Command{CommandKind::kRunJob, std::string(first)};
}

Result<void> runJob(const std::filesystem::path& baseFolder,
                    std::string_view name, log::ErrorLog& log) {
  return batch::callTessvan(baseFolder, std::string(name), log);
}

Result<void> clearLogs(const std::filesystem::path& baseFolder) {
  const std::filesystem::path path = baseFolder / log::errorLogName;
  std::error_code error;
  std::filesystem::file_status status =
      std::filesystem::symlink_status(path, error);
  if (status.type() == std::filesystem::file_type::not_found) return {};
  if (error) {
    return fail(fmt::format("cannot clear the logs: {}: {}", path.string(),
                            error.message()));
  }
  // Removing an empty folder of that name would pass for clearing a log.
  if (std::filesystem::is_directory(status)) {
    return fail(fmt::format("cannot clear the logs: {} is a folder, not a log",
                            path.string()));
  }
  std::filesystem::remove(path, error);
  if (error) {
    return fail(fmt::format("cannot clear the logs: {}: {}", path.string(),
                            error.message()));
  }
  return {};
}

Result<void> clearTempFiles(const std::filesystem::path& baseFolder,
                            std::string_view name) {
  auto refuse = [name](std::string_view why) {
    return fail(fmt::format("cannot clear \"{}\": {}", name, why));
  };
  const std::filesystem::path folder = platform::joinClean(baseFolder, name);
  switch (platform::placeWithin(baseFolder, folder)) {
    case platform::Placement::kOutside:
      return refuse("it is outside the base folder");
    case platform::Placement::kBase:
      return refuse("it is the base folder itself");
    case platform::Placement::kInside:
      break;
  }
  // A link on the way may lead anywhere; what counts is where it ends.
  if (!platform::resolvesStrictlyInside(baseFolder, folder)) {
    return refuse("it does not lead to a folder inside the base folder");
  }
  std::error_code error;
  std::filesystem::file_status status =
      std::filesystem::symlink_status(folder, error);
  if (status.type() == std::filesystem::file_type::not_found) {
    return refuse("there is no such folder in the base folder");
  }
  if (error) return refuse(error.message());
  if (std::filesystem::is_symlink(status)) {
    return refuse("it is a symbolic link, not a folder");
  }
  if (!std::filesystem::is_directory(status)) {
    return refuse("it is not a folder");
  }
  std::filesystem::remove_all(folder, error);
  if (error) return refuse(error.message());
  return {};
}

int runCommand(const Command& command,
               const std::filesystem::path& baseFolder) {
  switch (command.kind) {
    case CommandKind::kClearLogs: {
      // Not logged: the log is what could not be removed.
      Result<void> cleared = clearLogs(baseFolder);
      if (!cleared) {
        printFailure(cleared.error().text);
        return exitJobFailed;
      }
      return exitOk;
    }
    case CommandKind::kClearTempFiles: {
      // The log is opened only when there is something to write, so a clean
      // removal leaves no empty errors.log behind.
      Result<void> cleared = clearTempFiles(baseFolder, command.name);
      if (!cleared) {
        log::ErrorLog errorLog = log::ErrorLog::open(baseFolder);
        log::loggErrorMessage(errorLog, cleared.error().text);
        printFailure(cleared.error().text);
        return exitJobFailed;
      }
      return exitOk;
    }
    case CommandKind::kRunJob: {
      log::ErrorLog errorLog = log::ErrorLog::open(baseFolder);
      Result<void> ran = runJob(baseFolder, command.name, errorLog);
      if (!ran) {
        log::loggErrorMessage(errorLog, ran.error().text);
        printFailure(ran.error().text);
        return exitJobFailed;
      }
      return exitOk;
    }
  }
  printFailure("unknown command");
  return exitFatal;
}

int runProgram(std::span<const std::string_view> arguments) {
  Result<Command> command = parseCommand(arguments);
  if (!command) {
    if (!command.error().text.empty()) printFailure(command.error().text);
    std::fputs(fmt::format("{}\n", usageText).c_str(), stderr);
    return finish(exitUsage);
  }
  Result<std::filesystem::path> baseFolder = platform::executableFolder();
  if (!baseFolder) {
    printFailure(fmt::format("cannot find the base folder: {}",
                             baseFolder.error().text));
    return finish(exitFatal);
  }
  return finish(runCommand(*command, *baseFolder));
}

}  // namespace jsonbatch::app
