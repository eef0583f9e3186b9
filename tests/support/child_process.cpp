#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "support/pipes.h"

namespace jsonbatch::test {

namespace {

struct Pipe {
  int read = -1;
  int write = -1;
};

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// A Windows program starts with the letters MZ, whatever its name.
bool isWindowsProgram(const std::filesystem::path& program) {
  std::ifstream file(program, std::ios::binary);
  std::array<char, 2> magic{};
  return file.read(magic.data(), magic.size()) && magic[0] == 'M' &&
         magic[1] == 'Z';
}

ProcessOutcome runOnce(const std::filesystem::path& program,
                       const std::vector<std::string>& arguments,
                       const std::filesystem::path& workingFolder,
                       std::chrono::milliseconds timeLimit, bool underWine,
                       const Alongside& alongside = {}) {
  ProcessOutcome outcome;
  Pipe outPipe;
  Pipe errPipe;
  if (!openPipe(outPipe.read, outPipe.write)) return outcome;
  if (!openPipe(errPipe.read, errPipe.write)) {
    closeFd(outPipe.read);
    closeFd(outPipe.write);
    return outcome;
  }

  std::vector<std::string> argvStrings;
  if (underWine) {
    const std::string wine = variable("JSONBATCH_WINE");
    argvStrings.push_back(wine.empty() ? "/usr/bin/wine" : wine);
  }
  argvStrings.push_back(program.string());
  argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : argvStrings) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::string folder = workingFolder.string();

  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec. The program starts with
    // the interruptions' default handling, whatever the tests were started
    // with (a shell's background job ignores SIGINT).
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) signal(number, SIG_DFL);
    int devNull = open("/dev/null", O_RDONLY);
    if (devNull >= 0) dup2(devNull, STDIN_FILENO);
    dup2(outPipe.write, STDOUT_FILENO);
    dup2(errPipe.write, STDERR_FILENO);
    if (chdir(folder.c_str()) != 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  closeFd(outPipe.write);
  closeFd(errPipe.write);
  if (pid < 0) {
    closeFd(outPipe.read);
    closeFd(errPipe.read);
    return outcome;
  }

  std::thread acting;
  if (alongside) acting = std::thread([&alongside, pid] { alongside(pid); });
  auto deadline = std::chrono::steady_clock::now() + timeLimit;
  std::array<char, 65536> buffer{};
  while (outPipe.read >= 0 || errPipe.read >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    std::array<pollfd, 2> fds{pollfd{outPipe.read, POLLIN, 0},
                              pollfd{errPipe.read, POLLIN, 0}};
    int ready = poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      int& fd = i == 0 ? outPipe.read : errPipe.read;
      std::string& sink = i == 0 ? outcome.out : outcome.err;
      ssize_t count = read(fd, buffer.data(), buffer.size());
      if (count > 0) {
        sink.append(buffer.data(), static_cast<std::size_t>(count));
      } else if (count == 0 || errno != EINTR) {
        closeFd(fd);
      }
    }
  }
  closeFd(outPipe.read);
  closeFd(errPipe.read);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (acting.joinable()) acting.join();
  if (!outcome.timedOut && WIFEXITED(status)) {
    outcome.exitStatus = WEXITSTATUS(status);
  }
  if (!outcome.timedOut && WIFSIGNALED(status)) {
    outcome.endingSignal = WTERMSIG(status);
  }
  return outcome;
}

}  // namespace

std::filesystem::path executableUnderTest() {
  const std::string chosen = variable("JSONBATCH_TEST_EXECUTABLE");
  return chosen.empty() ? std::filesystem::path(JSONBATCH_BUILT_EXECUTABLE)
                        : std::filesystem::path(chosen);
}

bool testingWindowsExecutable() {
  return isWindowsProgram(executableUnderTest());
}

std::string shownPath(const std::filesystem::path& path) {
  if (!testingWindowsExecutable()) return path.string();
  // Wine shows the Linux root as drive Z:.
  std::string shown = "Z:" + std::filesystem::absolute(path).string();
  std::replace(shown.begin(), shown.end(), '/', '\\');
  return shown;
}

ProcessOutcome runProcess(const std::filesystem::path& program,
                          const std::vector<std::string>& arguments,
                          const std::filesystem::path& workingFolder,
                          std::chrono::milliseconds timeLimit) {
  if (!isWindowsProgram(program)) {
    return runOnce(program, arguments, workingFolder, timeLimit, false);
  }
  // Wine on a loaded machine now and then fails to start a program at all:
  // it ends with a status of its own (66 for a library that failed to
  // load), having printed nothing. Our program ends otherwise only through
  // its fatal exit, which always prints, and opens errors.log before it
  // does anything else; so a silent failure that left no errors.log where
  // there was none is wine's, and the run is made again. A run that got as
  // far as the log is never made again.
  const std::filesystem::path log = program.parent_path() / "errors.log";
  std::error_code error;
  const bool logBefore = std::filesystem::exists(log, error) || error;
  ProcessOutcome outcome =
      runOnce(program, arguments, workingFolder, timeLimit, true);
  for (int again = 0;; ++again) {
    const bool silentFailure =
        outcome.exitStatus > 0 && outcome.out.empty() && outcome.err.empty();
    if (!silentFailure) break;
    const bool logAfter = std::filesystem::exists(log, error) || error;
    if (logBefore || logAfter || again == 2) {
      // Left to fail the test, with what a reader of its output needs.
      std::fprintf(stderr,
                   "under wine %s ended with status %d, printing nothing; "
                   "errors.log there before: %s, after: %s\n",
                   program.string().c_str(), outcome.exitStatus,
                   logBefore ? "yes" : "no", logAfter ? "yes" : "no");
      break;
    }
    std::fprintf(stderr,
                 "wine did not start %s (status %d): running it again\n",
                 program.string().c_str(), outcome.exitStatus);
    outcome = runOnce(program, arguments, workingFolder, timeLimit, true);
  }
  return outcome;
}

ProcessOutcome runProcess(const std::filesystem::path& program,
                          const std::vector<std::string>& arguments,
                          const std::filesystem::path& workingFolder,
                          std::chrono::milliseconds timeLimit,
                          const Alongside& alongside) {
  return runOnce(program, arguments, workingFolder, timeLimit,
                 isWindowsProgram(program), alongside);
}

}  // namespace jsonbatch::test
