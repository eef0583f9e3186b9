#pragma once

// The command line: three forms, every letter's case significant.
//   jsonbatch NAME          run the job in the folder NAME
//   jsonbatch -clearLogs    remove errors.log
//   jsonbatch -clear NAME   remove the folder NAME and everything in it
// NAME is taken relative to the base folder, the executable's own folder.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "log/error_log.h"
#include "log/failure.h"

namespace jsonbatch::app {

inline constexpr std::string_view usageText =
    "usage: jsonbatch NAME | -clearLogs | -clear NAME";

enum class CommandKind { kRunJob, kClearLogs, kClearTempFiles };

struct Command {
  CommandKind kind = CommandKind::kRunJob;
  std::string name;  // the job or folder name; empty for kClearLogs
};

// Reads the arguments that follow the program's name. A failure's text says
// what was wrong and is shown above the usage text. A name never starts
// with "-", so a mistyped option is never taken for a job.
Result<Command> parseCommand(std::span<const std::string_view> arguments);

// Runs the job in the folder `name` under the base folder. A name that
// leads outside the base folder fails before anything is read or written.
Result<void> runJob(const std::filesystem::path& baseFolder,
                    std::string_view name, log::ErrorLog& log);

// Removes errors.log from the base folder; a missing one is no failure.
Result<void> clearLogs(const std::filesystem::path& baseFolder);

// Removes the folder `name` and everything in it, only when it is a real
// folder (not a symbolic link) strictly inside the base folder once every
// link on the way is resolved. The base folder itself is never removed.
Result<void> clearTempFiles(const std::filesystem::path& baseFolder,
                            std::string_view name);

// Carries out a parsed command and reports its failure on the standard error
// stream and, except for -clearLogs, in the error log. Returns the exit
// status.
int runCommand(const Command& command, const std::filesystem::path& baseFolder);

// The whole program behind main: reads the command line, finds the base
// folder, runs the command. Returns the exit status with the standard
// streams flushed.
int runProgram(std::span<const std::string_view> arguments);

}  // namespace jsonbatch::app
