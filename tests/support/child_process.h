#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace jsonbatch::test {

struct ProcessOutcome {
  // The exit status, or -1 when the process did not exit normally (a signal,
  // a time-out, or it could not be started).
  int exitStatus = -1;
  // The signal that ended the process, or 0.
  int endingSignal = 0;
  bool timedOut = false;
  std::string out;
  std::string err;
};

// The jsonbatch executable that end-to-end tests run: the one the variable
// JSONBATCH_TEST_EXECUTABLE names when it is set (jsonbatch.exe from the
// Windows build, say), otherwise the one built beside the tests.
std::filesystem::path executableUnderTest();

// Whether the executable under test is a Windows program, run under wine.
bool testingWindowsExecutable();

// `path` as the executable under test names it in its texts: as it is, or
// under wine as Windows sees it (Z:\tmp\...).
std::string shownPath(const std::filesystem::path& path);

// Runs a program to its end with the given arguments and working folder,
// standard input closed, collecting both output streams. A program still
// running after the time limit is killed, so a hanging program fails a test
// instead of hanging it. A Windows program is run under wine (the program
// JSONBATCH_WINE names, /usr/bin/wine by default), which passes on its
// arguments, output and exit status; a run that wine failed to start is
// made again, up to twice.
ProcessOutcome runProcess(
    const std::filesystem::path& program,
    const std::vector<std::string>& arguments,
    const std::filesystem::path& workingFolder,
    std::chrono::milliseconds timeLimit = std::chrono::seconds(60));

// Acts on a running program: called with its process id (wine's, for a
// Windows program) on a thread of its own while the program runs.
using Alongside = std::function<void(pid_t)>;

// runProcess with `alongside` called while the program runs; its thread
// is joined before this returns. A run under wine that wine failed to
// start is not made again, since `alongside` acted on it.
ProcessOutcome runProcess(const std::filesystem::path& program,
                          const std::vector<std::string>& arguments,
                          const std::filesystem::path& workingFolder,
                          std::chrono::milliseconds timeLimit,
                          const Alongside& alongside);

}  // namespace jsonbatch::test
