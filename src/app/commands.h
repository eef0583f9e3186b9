#pragma once

// The command line, every byte and letter case significant:
//   jsonbatch NAME          run the job in the folder NAME
//   jsonbatch -clearLogs    empty errors.log
//   jsonbatch -clear NAME   remove the folder NAME and everything in it
// Any other argument list does nothing. NAME is taken relative to the base
// folder, the executable's own folder.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "log/error_log.h"

namespace jsonbatch::app {

enum class CommandForm { nothing, runJob, clearLogs, clearTempFiles };

struct Command {
  CommandForm form = CommandForm::nothing;
  std::string uuid;  // the job name of runJob and clearTempFiles
};

// Picks the form from the whole argument list, the program's own name
// first. A single argument other than exactly "-clearLogs" is a job name,
// whatever it looks like.
Command chooseCommand(std::span<const std::string_view> arguments);

// Runs the job `uuid`. A job that cannot start is logged, wrapped once more,
// and its own text printed on standard output as the log's entry shows it
// (log::entryMessage).
void runJob(const std::filesystem::path& absPath, const std::string& uuid,
            log::ErrorLog& logFile);

// Cuts the existing errors.log in the base folder to length 0 without
// creating it. A failure goes as it is to "sys.log", which may end the
// process (log::systemError).
void clearLogs(const std::filesystem::path& absPath);

// Removes the folder `uuid` and everything beneath it, only when it is a
// real folder strictly inside the base folder, reached from the base folder
// with no symbolic link on the way nor at its own name; a folder that is not
// there is left at that. A refusal or a failed removal is one wrapped entry
// in the error log; nothing is printed.
void clearTempFiles(const std::filesystem::path& absPath,
                    const std::string& uuid, log::ErrorLog& logFile);

// The whole program behind main: finds the base folder, opens the error
// log, carries out the command. Returns exitOk with standard output flushed,
// or ends the process itself on a fatal failure (log::fatalExit).
int runProgram(std::span<const std::string_view> arguments);

}  // namespace jsonbatch::app
