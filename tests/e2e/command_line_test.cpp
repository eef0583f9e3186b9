// The command line as a caller meets it: the built executable copied into a
// base folder, started from another folder, its exit status, output and
// logs checked.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/base_folder.h"
#include "support/child_process.h"
#include "support/log_entries.h"
#include "support/skip_under_wine.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

namespace jsonbatch {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kJobContext =
    "\n (func: main desc: err = callTessvan(&arg))";
constexpr std::string_view kRefusalContext =
    "\n (func: clearTempFiles desc: removal, err = checkRemoval(absPath, path, "
    "uuid))";
constexpr std::string_view kRemovalContext =
    "\n (func: clearTempFiles desc: err = platform::removeTree(path))";

// A job that runs to its end without sending anything: it leaves
// result.json behind as the sign that it ran.
constexpr std::string_view kEmptyJob =
    R"({"url": "http://127.0.0.1:9/x", "method": "POST", "data": []})";

// The base folder sits two levels down in the test's own folder, so that
// names climbing out of it with ".." still land in folders the test owns,
// even if the program were wrong to follow them:
//   root/up/base/jsonbatch   the executable and its base folder
//   root/up/x/sentinel       where "../x" points; must survive every run
//   root/elsewhere/          the working folder of every run
class Deployment {
 public:
  Deployment()
      : base_(temp_.path() / "up" / "base"),
        outside_(temp_.path() / "up" / "x"),
        elsewhere_(temp_.path() / "elsewhere") {
    for (const fs::path& folder : {base_, outside_, elsewhere_}) {
      fs::create_directories(folder);
    }
    std::error_code error;
    fs::copy_file(JSONBATCH_EXECUTABLE, base_ / "jsonbatch", error);
    if (error) ADD_FAILURE() << "cannot copy the executable: " << error;
    test::writeFile(outside_ / "sentinel", "keep me");
  }

  const fs::path& base() const { return base_; }
  const fs::path& outside() const { return outside_; }
  fs::path errorsLog() const { return base_ / "errors.log"; }
  fs::path sysLog() const { return base_ / "sys.log"; }

  test::ProcessOutcome run(const std::vector<std::string>& arguments) const {
    return test::runProcess(base_ / "jsonbatch", arguments, elsewhere_);
  }

  test::ProcessOutcome runUnprivileged(
      const std::vector<std::string>& arguments) const {
    letUnprivilegedPass();
    return test::runUnprivileged(base_ / "jsonbatch", arguments, elsewhere_);
  }

  // Lets the unprivileged user reach the base folder and the working folder.
  void letUnprivilegedPass() const {
    for (const fs::path& folder :
         {temp_.path(), temp_.path() / "up", elsewhere_}) {
      test::letOthersPass(folder);
    }
  }

  // A folder `name` in the base folder holding a job that ends at once.
  void addEmptyJob(const std::string& name) const {
    fs::create_directories(base_ / name);
    test::writeFile(base_ / name / "data.json", kEmptyJob);
  }

  // Everything the test put outside the base folder is still there.
  void expectOutsideUntouched() const {
    EXPECT_EQ(test::readFile(outside_ / "sentinel"), "keep me");
    EXPECT_TRUE(fs::exists(base_ / "jsonbatch"));
  }

 private:
  test::TempFolder temp_;
  fs::path base_;
  fs::path outside_;
  fs::path elsewhere_;
};

// The messages of a log's entries; none when the file is missing.
std::vector<std::string> logMessages(const fs::path& path) {
  std::vector<std::string> messages;
  if (!fs::exists(path)) return messages;
  std::optional<std::vector<test::LogEntry>> entries =
      test::parseLogEntries(test::readFile(path));
  if (!entries) {
    ADD_FAILURE() << path << " is not a sequence of entries:\n"
                  << test::readFile(path);
    return messages;
  }
  for (const test::LogEntry& entry : *entries) {
    EXPECT_EQ(entry.file, "error_log.cpp");
    messages.push_back(entry.message);
  }
  return messages;
}

std::string shown(const std::vector<std::string>& arguments) {
  std::string text;
  for (const std::string& argument : arguments) text += "[" + argument + "]";
  return text;
}

// Every run opens errors.log first, so even one that does nothing leaves an
// empty one behind, and a full one as it was.
TEST(CommandLine, ArgumentsOfNoFormDoNothingButOpenTheLog) {
  Deployment deployment;
  deployment.addEmptyJob("job");
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-clearLogs", "job"},
      {"-CLEAR", "job"},
      {"job", "job"},
      {"-clear", "job", "job"},
      {"-clearLogs", "job", "job"},
      {"job", "-clear", "job", "job"},
  };
  for (const std::vector<std::string>& arguments : cases) {
    SCOPED_TRACE(shown(arguments));
    fs::remove(deployment.errorsLog());
    test::ProcessOutcome outcome = deployment.run(arguments);
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(fs::is_regular_file(deployment.errorsLog()));
    EXPECT_EQ(fs::file_size(deployment.errorsLog()), 0u);
    test::writeFile(deployment.errorsLog(), "earlier entry\n");
    outcome = deployment.run(arguments);
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(test::readFile(deployment.errorsLog()), "earlier entry\n");
  }
  EXPECT_TRUE(fs::exists(deployment.base() / "job" / "data.json"));
  EXPECT_FALSE(fs::exists(deployment.base() / "job" / "result.json"));
  EXPECT_FALSE(fs::exists(deployment.sysLog()));
  deployment.expectOutsideUntouched();
}

// Only "-clearLogs" itself is a command; every other single argument, the
// other command word and other spellings of both included, names a job.
TEST(CommandLine, ASingleArgumentOtherThanClearLogsIsAJob) {
  Deployment deployment;
  const std::vector<std::string> jobs = {"-clear", "-CLEAR", "-clearlogs",
                                         "-CLEARLOGS", "-clearLogs "};
  for (const std::string& name : jobs) {
    SCOPED_TRACE("[" + name + "]");
    deployment.addEmptyJob(name);
    test::ProcessOutcome outcome = deployment.run({name});
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(fs::exists(deployment.base() / name / "result.json"));
  }
  EXPECT_EQ(logMessages(deployment.errorsLog()), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(deployment.sysLog()));
}

// A job that cannot start is the one failure printed: its own text on
// standard output, and in the log wrapped once more. The empty name and an
// absolute name are taken inside the base folder, where no job is.
TEST(CommandLine, AJobThatCannotStartIsPrintedAndLoggedWithStatusZero) {
  Deployment deployment;
  // Were the absolute name not kept inside, it would find this job.
  test::writeFile(deployment.outside() / "data.json", kEmptyJob);
  const std::vector<std::string> names = {
      "missing", "-clear",   "", "a/b", deployment.outside().string(),
      "../x",    "a/../../x"};
  std::vector<std::string> expectedLog;
  for (const std::string& name : names) {
    SCOPED_TRACE("[" + name + "]");
    test::ProcessOutcome outcome = deployment.run({name});
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.err, "");
    ASSERT_TRUE(outcome.out.size() > 1 && outcome.out.ends_with('\n'))
        << outcome.out;
    const std::string text = outcome.out.substr(0, outcome.out.size() - 1);
    expectedLog.push_back(text + std::string(kJobContext));
    EXPECT_EQ(logMessages(deployment.errorsLog()), expectedLog);
  }
  EXPECT_FALSE(fs::exists(deployment.outside() / "result.json"));
  EXPECT_FALSE(fs::exists(deployment.sysLog()));
  deployment.expectOutsideUntouched();
}

// Started with standard streams closed, a run's errors.log must not take
// one of their numbers: what is printed would land in the log without an
// entry's head.
TEST(CommandLine, ClosedStandardStreamsAreNeverTakenByTheLog) {
  SKIP_UNDER_WINE(
      "the shell that closes the streams cannot start a Windows "
      "program");
  Deployment deployment;
  for (const char* closing : {">&-", "<&- >&- 2>&-"}) {
    SCOPED_TRACE(closing);
    fs::remove(deployment.errorsLog());
    const test::ProcessOutcome outcome = test::runProcess(
        "/bin/sh",
        {"-c", std::string("exec \"$0\" \"$@\" ") + closing,
         (deployment.base() / "jsonbatch").string(), "missing"},
        deployment.base());
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.out, "");
    const std::vector<std::string> messages =
        logMessages(deployment.errorsLog());
    ASSERT_EQ(messages.size(), 1u) << test::readFile(deployment.errorsLog());
    // Nothing follows the entry: the text printed went nowhere.
    EXPECT_TRUE(messages[0].starts_with("open ")) << messages[0];
    EXPECT_TRUE(messages[0].ends_with(kJobContext)) << messages[0];
  }
  EXPECT_FALSE(fs::exists(deployment.sysLog()));
}

TEST(CommandLine, ClearLogsEmptiesTheLogInPlace) {
  Deployment deployment;
  test::writeFile(deployment.errorsLog(), "earlier entry\n");
  struct stat before {};
  ASSERT_EQ(::stat(deployment.errorsLog().c_str(), &before), 0);

  test::ProcessOutcome outcome = deployment.run({"-clearLogs"});
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
  struct stat after {};
  ASSERT_EQ(::stat(deployment.errorsLog().c_str(), &after), 0);
  EXPECT_EQ(after.st_size, 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_FALSE(fs::exists(deployment.sysLog()));
}

// The log's open at start-up and its emptying both fail, and both go to
// sys.log: the first wrapped, the second as it is.
TEST(CommandLine, ClearLogsThatFailsGoesBareToSysLog) {
  Deployment deployment;
  fs::create_directories(deployment.errorsLog() / "inside");
  test::ProcessOutcome outcome = deployment.run({"-clearLogs"});
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
  const std::string openFailure =
      "open " + test::shownPath(deployment.errorsLog()) + ": is a directory";
  EXPECT_EQ(logMessages(deployment.sysLog()),
            (std::vector<std::string>{openFailure +
                                          "\n (func: main desc: logFile, err = "
                                          "openFile(\"error.log\"))",
                                      openFailure}));
  EXPECT_TRUE(fs::is_directory(deployment.errorsLog() / "inside"));
}

// A FIFO, which an open would wait on for its other end, a socket or a
// device where errors.log or data.json should be is refused at once, as a
// file that cannot be opened is: every command goes on, and the logs say
// why.
TEST(CommandLine, NothingAtTheNameOfAFileItReadsOrAppendsToMakesItWait) {
  enum class What { fifo, socket, device };
  const std::string logContext =
      "\n (func: main desc: logFile, err = openFile(\"error.log\"))";
  for (const What what : {What::fifo, What::socket, What::device}) {
    // Wine cannot open a Unix socket at all, and says so in words of its
    // own.
    if (what == What::socket && test::testingWindowsExecutable()) continue;
    SCOPED_TRACE(what == What::fifo     ? "a FIFO"
                 : what == What::socket ? "a socket"
                                        : "a link to /dev/null");
    Deployment deployment;
    deployment.addEmptyJob("job");
    deployment.addEmptyJob("gone");
    fs::create_directories(deployment.base() / "piped");
    const fs::path piped = deployment.base() / "piped" / "data.json";
    const fs::path& log = deployment.errorsLog();
    for (const fs::path& path : {log, piped}) {
      if (what == What::socket) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(path.native().size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, path.c_str(), path.native().size());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address),
                         sizeof address),
                  0);
        ::close(fd);
      } else if (what == What::device) {
        fs::create_symlink("/dev/null", path);
      } else {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      }
    }
    const fs::file_type standing = fs::symlink_status(log).type();
    const std::string refused =
        "open " + test::shownPath(log) + ": not a regular file";
    auto run = [&](const std::vector<std::string>& arguments) {
      return test::runProcess(deployment.base() / "jsonbatch", arguments,
                              deployment.base(), std::chrono::seconds(20));
    };

    test::ProcessOutcome outcome = run({"job"});
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
    EXPECT_TRUE(fs::exists(deployment.base() / "job" / "result.json"));
    outcome = run({"-clear", "gone"});
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
    EXPECT_FALSE(fs::exists(deployment.base() / "gone"));
    outcome = run({"-clearLogs"});
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
    outcome = run({"piped"});
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "open " + test::shownPath(piped) +
                               ": not a regular file\n (func: openJSON desc: "
                               "jsonFile, err = openForReading(fullPath)\n "
                               "The pass is: " +
                               test::shownPath(piped) +
                               ")\n (func: callTessvan desc: jsonStruct, err = "
                               "openJSON(uuid + \"/data.json\"))\n");
    EXPECT_EQ(logMessages(deployment.sysLog()),
              (std::vector<std::string>{
                  refused + logContext, refused + logContext,
                  refused + logContext, refused, refused + logContext}));
    EXPECT_EQ(fs::symlink_status(log).type(), standing);
  }
}

TEST(CommandLine, ClearRemovesAFolderInsideWithEverythingInIt) {
  SKIP_UNDER_WINE(
      "wine removes what a Unix symbolic link to a file leads to, where "
      "Windows removes the link, and shows a link to a folder as a link "
      "without a tag, which the program leaves alone");
  Deployment deployment;
  const fs::path& base = deployment.base();
  fs::create_directories(base / "tmp1" / "a" / "b");
  test::writeFile(base / "tmp1" / "a" / "b" / "file", "x");
  // Links inside the removed tree go with it; where they lead stays.
  fs::create_directory_symlink(deployment.outside(), base / "tmp1" / "out");
  fs::create_symlink(deployment.outside() / "sentinel",
                     base / "tmp1" / "a" / "file");
  fs::create_directories(base / "nest" / "inner");
  test::writeFile(base / "nest" / "inner" / "file", "x");
  test::writeFile(base / "nest" / "keep", "x");
  // An absolute name is taken inside the base folder. This one names the
  // sentinel's folder, so a program that let it replace the base folder
  // would remove that instead, and nothing outside the test's own folder.
  const std::string absolute = deployment.outside().string();
  const fs::path absoluteInside = base / deployment.outside().relative_path();
  fs::create_directories(absoluteInside / "sub");

  const std::vector<std::vector<std::string>> runs = {
      {"-clear", "tmp1"},
      {"-clear", "nest/inner/"},
      {"-clear", absolute},
      // Not there, or no longer: nothing to do and nothing to report.
      {"-clear", "tmp1"},
      {"-clear", "never"},
      {"-clear", "a/../never"}};
  for (const std::vector<std::string>& arguments : runs) {
    SCOPED_TRACE(shown(arguments));
    test::ProcessOutcome outcome = deployment.run(arguments);
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
  }
  EXPECT_FALSE(fs::exists(base / "tmp1"));
  EXPECT_FALSE(fs::exists(base / "nest" / "inner"));
  EXPECT_TRUE(fs::exists(base / "nest" / "keep"));
  EXPECT_FALSE(fs::exists(absoluteInside));
  EXPECT_TRUE(fs::is_directory(absoluteInside.parent_path()));
  EXPECT_EQ(test::readFile(deployment.errorsLog()), "");
  EXPECT_FALSE(fs::exists(deployment.sysLog()));
  deployment.expectOutsideUntouched();
}

struct RefusalCase {
  std::string name;
  std::string why;
};

// Only a real folder strictly inside the base folder is removed; any other
// name is refused the way a failed removal is reported: one wrapped entry,
// nothing printed, status 0.
TEST(CommandLine, ClearRefusesAnythingButARealFolderStrictlyInside) {
  Deployment deployment;
  const fs::path& base = deployment.base();
  fs::create_directories(deployment.outside() / "inner");
  fs::create_directory_symlink(deployment.outside(), base / "link");
  fs::create_directories(base / "real");
  test::writeFile(base / "real" / "keep", "x");
  fs::create_directory_symlink(base / "real", base / "inlink");
  test::writeFile(base / "file", "x");

  const std::string outside = "it is outside the base folder";
  const std::string itself = "it is the base folder itself";
  const std::string notInside =
      "it does not lead to a folder inside the base folder";
  const RefusalCase cases[] = {
      {"../x", outside},
      {"a/../../x", outside},
      {"..", outside},
      {"../base2", outside},
      {".", itself},
      {"", itself},
      {"a/..", itself},
      {"../base", itself},
      {"link", notInside},
      {"link/", notInside},
      {"link/inner", notInside},
      {"link/missing", notInside},
      {"inlink", "it is a symbolic link, not a folder"},
      {"file", "it is not a folder"},
      {"jsonbatch", "it is not a folder"},
      {"errors.log", "it is not a folder"},
  };
  std::vector<std::string> expectedLog;
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE("[" + c.name + "]");
    test::ProcessOutcome outcome = deployment.run({"-clear", c.name});
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
    expectedLog.push_back("cannot clear \"" + c.name + "\": " + c.why +
                          std::string(kRefusalContext));
    EXPECT_EQ(logMessages(deployment.errorsLog()), expectedLog);
  }
  EXPECT_FALSE(fs::exists(deployment.sysLog()));
  deployment.expectOutsideUntouched();
  EXPECT_TRUE(fs::is_directory(deployment.outside() / "inner"));
  EXPECT_TRUE(fs::is_symlink(base / "link"));
  EXPECT_TRUE(fs::is_symlink(base / "inlink"));
  EXPECT_TRUE(fs::exists(base / "real" / "keep"));
  EXPECT_TRUE(fs::exists(base / "file"));
}

// What an unprivileged user may remove goes; the rest stays, and the first
// failure is logged wrapped.
TEST(CommandLine, ClearThatFailsPartWayRemovesWhatItCanAndLogsTheFirstFailure) {
  SKIP_UNDER_WINE(test::kNoUnprivilegedUserUnderWine);
  if (std::string why = test::unprivilegedRunsUnavailable(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  Deployment deployment;
  const fs::path& base = deployment.base();
  const fs::path job = base / "job";
  fs::create_directories(job / "a");
  fs::create_directories(job / "locked");
  test::writeFile(job / "a" / "file", "x");
  test::writeFile(job / "top", "x");
  test::writeFile(job / "locked" / "inner", "x");
  test::writeFile(deployment.errorsLog(), "");
  const bool root = ::geteuid() == 0;
  if (root) {
    // Root's own folder "locked" is all the unprivileged user cannot empty.
    for (const fs::path& path : {base, deployment.errorsLog(), job, job / "a",
                                 job / "a" / "file", job / "top"}) {
      ASSERT_EQ(
          ::chown(path.c_str(), test::kUnprivilegedId, test::kUnprivilegedId),
          0)
          << path;
    }
  } else {
    fs::permissions(job / "locked",
                    fs::perms::owner_read | fs::perms::owner_exec);
  }

  test::ProcessOutcome outcome = deployment.runUnprivileged({"-clear", "job"});
  if (!root) fs::permissions(job / "locked", fs::perms::owner_all);
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(logMessages(deployment.errorsLog()),
            std::vector<std::string>{
                "remove " + (job / "locked" / "inner").string() +
                ": permission denied" + std::string(kRemovalContext)});
  EXPECT_FALSE(fs::exists(job / "a"));
  EXPECT_FALSE(fs::exists(job / "top"));
  EXPECT_TRUE(fs::exists(job / "locked" / "inner"));
  EXPECT_FALSE(fs::exists(deployment.sysLog()));
}

// Gives `path` and everything beneath it, links themselves included, to
// the unprivileged user: root's runs can then act as that user would.
void giveToUnprivileged(const fs::path& path) {
  auto give = [](const fs::path& entry) {
    ASSERT_EQ(
        ::lchown(entry.c_str(), test::kUnprivilegedId, test::kUnprivilegedId),
        0)
        << entry;
  };
  give(path);
  for (const fs::directory_entry& entry :
       fs::recursive_directory_iterator(path)) {
    give(entry.path());
  }
}

// A child process of the unprivileged user that exchanges two names
// (renameat2 with RENAME_EXCHANGE) over and over, as another user who may
// write into the base folder can, until it is stopped or its time is up.
class NameSwapper {
 public:
  NameSwapper(const fs::path& first, const fs::path& second,
              std::chrono::seconds limit) {
    // Formed before the fork: the child makes system calls only.
    const std::string a = first.string();
    const std::string b = second.string();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pid_ = ::fork();
    if (pid_ != 0) return;
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 ||
         ::setresgid(test::kUnprivilegedId, test::kUnprivilegedId,
                     test::kUnprivilegedId) != 0 ||
         ::setresuid(test::kUnprivilegedId, test::kUnprivilegedId,
                     test::kUnprivilegedId) != 0)) {
      ::_exit(2);
    }
    // A short rest after each swap leaves the runs the processor time
    // they need on a busy machine; thousands of swaps a second remain.
    const timespec rest{0, 100'000};
    while (std::chrono::steady_clock::now() < deadline) {
      if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(),
                    RENAME_EXCHANGE) != 0) {
        ::_exit(3);
      }
      ::nanosleep(&rest, nullptr);
    }
    ::_exit(0);
  }
  NameSwapper(const NameSwapper&) = delete;
  NameSwapper& operator=(const NameSwapper&) = delete;

  // Stops the child; true when it swapped without a failure until then.
  bool stop() {
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(std::exchange(pid_, -1), &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
  ~NameSwapper() { stop(); }

 private:
  pid_t pid_ = -1;
};

// Another user who may write into the base folder swaps a folder on the
// way to the named one for a link to a folder outside, again and again
// while -clear runs: every run removes the folder inside or refuses the
// link it met, and nothing outside is ever removed.
TEST(CommandLine, ClearNeverRemovesThroughALinkSwappedInOnTheWay) {
  SKIP_UNDER_WINE(std::string(test::kNoUnprivilegedUserUnderWine) +
                  "; and wine 8 makes no junctions to swap in");
  if (std::string why = test::unprivilegedRunsUnavailable(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  Deployment deployment;
  const fs::path& base = deployment.base();
  const fs::path real = base / "a";
  const fs::path link = base / "a_link";
  const fs::path shadow = deployment.outside() / "shadow";
  constexpr int kJobs = 200;
  auto jobName = [](int k) { return "job" + std::to_string(k); };
  for (int k = 1; k <= kJobs; ++k) {
    for (const fs::path& folder : {real, shadow}) {
      fs::create_directories(folder / jobName(k));
      test::writeFile(folder / jobName(k) / "file", "x");
    }
  }
  fs::create_directory_symlink(shadow, link);
  test::writeFile(deployment.errorsLog(), "");
  if (::geteuid() == 0) {
    // The unprivileged user could remove all of it, outside too, were the
    // program to follow the link.
    giveToUnprivileged(base);
    giveToUnprivileged(shadow);
  }
  deployment.letUnprivilegedPass();
  test::letOthersPass(deployment.outside());

  std::vector<test::ProcessOutcome> outcomes(kJobs);
  NameSwapper swapper(real, link, std::chrono::minutes(5));
  {
    // A few runs at a time: a few hundred then fit the test's time limit
    // on a busy machine too, even with the sanitizers' slow start-up.
    std::atomic<int> next{1};
    std::vector<std::jthread> runners;
    for (int runner = 0; runner < 4; ++runner) {
      runners.emplace_back([&] {
        for (int k = next++; k <= kJobs; k = next++) {
          outcomes[static_cast<std::size_t>(k - 1)] =
              deployment.runUnprivileged({"-clear", "a/" + jobName(k)});
        }
      });
    }
  }
  EXPECT_TRUE(swapper.stop()) << "the swapping stopped on its own";

  int outsideRemoved = 0;
  for (int k = 1; k <= kJobs; ++k) {
    if (!fs::exists(shadow / jobName(k) / "file")) ++outsideRemoved;
  }
  EXPECT_EQ(outsideRemoved, 0);
  deployment.expectOutsideUntouched();

  // Where the real folder stands now depends on when the swapping stopped.
  const fs::path realNow = fs::is_symlink(real) ? link : real;
  ASSERT_FALSE(fs::is_symlink(realNow));
  const std::vector<std::string> messages = logMessages(deployment.errorsLog());
  int refused = 0;
  for (int k = 1; k <= kJobs; ++k) {
    SCOPED_TRACE(jobName(k));
    const test::ProcessOutcome& outcome =
        outcomes[static_cast<std::size_t>(k - 1)];
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.out, "");
    const std::string refusal =
        "cannot clear \"a/" + jobName(k) +
        "\": it does not lead to a folder inside the base folder" +
        std::string(kRefusalContext);
    const bool wasRefused =
        std::find(messages.begin(), messages.end(), refusal) != messages.end();
    const bool removed = !fs::exists(realNow / jobName(k));
    EXPECT_NE(wasRefused, removed) << "removed and refused, or neither";
    if (wasRefused) ++refused;
  }
  EXPECT_EQ(messages.size(), static_cast<std::size_t>(refused));
  // The swapping reached the runs: some met the link, some the folder.
  EXPECT_GT(refused, 0);
  EXPECT_LT(refused, kJobs);
}

}  // namespace
}  // namespace jsonbatch
