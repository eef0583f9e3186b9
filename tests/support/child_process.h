#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace jsonbatch::test {

struct ProcessOutcome {
  // The exit status, or -1 when the process did not exit normally (a signal,
  // a time-out, or it could not be started).
  int exitStatus = -1;
  bool timedOut = false;
  std::string out;
  std::string err;
};

// Runs a program to its end with the given arguments and working folder,
// standard input closed, collecting both output streams. A program still
// running after the time limit is killed, so a hanging program fails a test
// instead of hanging it.
ProcessOutcome runProcess(
    const std::filesystem::path& program,
    const std::vector<std::string>& arguments,
    const std::filesystem::path& workingFolder,
    std::chrono::milliseconds timeLimit = std::chrono::seconds(60));

}  // namespace jsonbatch::test
