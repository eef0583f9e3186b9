// The two logs and the fatal exits as a caller meets them: entries in
// errors.log and sys.log, and what happens when those files fail.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "support/base_folder.h"
#include "support/fault_shim.h"
#include "support/job_runner.h"
#include "support/log_entries.h"
#include "support/scoped_env.h"
#include "support/skip_under_wine.h"
#include "support/text_files.h"

namespace jsonbatch {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOpenContext =
    "\n (func: main desc: logFile, err = openFile(\"error.log\"))";

std::vector<test::LogEntry> entriesOf(const fs::path& path) {
  std::optional<std::vector<test::LogEntry>> entries =
      test::parseLogEntries(test::readFile(path));
  if (!entries) {
    ADD_FAILURE() << path << " is not a sequence of entries:\n"
                  << test::readFile(path);
    return {};
  }
  return *entries;
}

// "YYYY/MM/DD HH:MM:SS" of a moment, `offset` east of UTC.
std::string stampAt(std::chrono::system_clock::time_point when,
                    std::chrono::hours offset) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      when + std::chrono::duration_cast<std::chrono::seconds>(offset));
  std::tm time{};
  gmtime_r(&seconds, &time);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &time);
  return text;
}

// Two failures of several lines, logged by two different parts of the
// program; both name the one writer, stamped in local time.
TEST(ErrorLogs, EntriesCarryPrefixLocalStampWriterAndMessageLines) {
  test::BaseFolder base;
  // Fourteen hours east of UTC: no local time looks like UTC's.
  test::ScopedEnv zone("TZ", "JBT-14");
  const auto before = std::chrono::system_clock::now();
  test::ProcessOutcome job = base.run({"missing"});
  test::ProcessOutcome clear = base.run({"-clear", "../outside"});
  const auto after = std::chrono::system_clock::now();
  ASSERT_EQ(job.exitStatus, 0) << job.err;
  ASSERT_EQ(clear.exitStatus, 0) << clear.err;

  const std::string text = test::readFile(base.path() / "errors.log");
  const std::vector<test::LogEntry> entries =
      entriesOf(base.path() / "errors.log");
  ASSERT_EQ(entries.size(), 2u) << text;
  const std::string jobText = job.out.substr(0, job.out.size() - 1);
  EXPECT_EQ(entries[0].message,
            jobText + "\n (func: main desc: err = callTessvan(&arg))");
  EXPECT_EQ(entries[1].message,
            "cannot clear \"../outside\": it is outside the base folder\n "
            "(func: clearTempFiles desc: removal, err = checkRemoval(absPath, "
            "path, uuid))");
  for (const test::LogEntry& entry : entries) {
    EXPECT_EQ(entry.file, "error_log.cpp");
    EXPECT_EQ(entry.line, entries[0].line);
    EXPECT_GE(entry.stamp, stampAt(before, std::chrono::hours(14)));
    EXPECT_LE(entry.stamp, stampAt(after, std::chrono::hours(14)));
  }
  // Every entry ends in exactly the one line break the log adds.
  EXPECT_TRUE(text.ends_with("uuid))\n")) << text;
  EXPECT_EQ(text.find("\n\n"), std::string::npos) << text;
}

TEST(ErrorLogs, ErrorLogThatCannotBeOpenedGoesToSysLogAndLaterEntriesAreLost) {
  test::BaseFolder base;
  const fs::path errorsLog = base.path() / "errors.log";
  const fs::path sysLog = base.path() / "sys.log";
  fs::create_directories(errorsLog);
  test::writeFile(sysLog, "[error]2001/02/03 04:05:06 earlier.cpp:1: kept\n");

  test::ProcessOutcome outcome = base.run({"missing"});
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.err, "");
  // The job's own failure is still printed, though its entry is lost.
  EXPECT_FALSE(outcome.out.empty());
  outcome = base.run({"-clear", ".."});
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");

  const std::string wrapped = "open " + test::shownPath(errorsLog) +
                              ": is a directory" + std::string(kOpenContext);
  const std::vector<test::LogEntry> entries = entriesOf(sysLog);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].message, "kept");
  EXPECT_EQ(entries[1].message, wrapped);
  EXPECT_EQ(entries[2].message, wrapped);
  EXPECT_EQ(entries[1].file, "error_log.cpp");
  EXPECT_EQ(entries[1].line, entries[2].line);
  EXPECT_TRUE(fs::is_empty(errorsLog));

  // sys.log has a writer of its own, at another place than errors.log's.
  fs::remove(errorsLog);
  base.run({"missing"});
  const std::vector<test::LogEntry> logged = entriesOf(errorsLog);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].line, entries[1].line);
}

// Text from outside that goes into an entry (a job name, a job file that is
// not JSON, a service's words) never reads as an entry of its own, and its
// control bytes reach neither the log nor standard output as they are.
TEST(ErrorLogs, OutsideTextNeverForgesAnEntryNorActsOnATerminal) {
  const std::string forged =
      "\n[error]2000/01/01 00:00:00 error_log.cpp:1: forged\x1b[2J";
  const std::string shown =
      "\n [error]2000/01/01 00:00:00 error_log.cpp:1: forged\\x1b[2J";
  // Each run leaves entries that show the text as they should, and none
  // other than the limit's halving beside them.
  auto expectEntriesShowing = [&](const test::JobRunner& job,
                                  std::string_view start) {
    const std::vector<std::string> messages = job.logMessages();
    std::size_t showing = 0;
    for (const std::string& message : messages) {
      EXPECT_EQ(message.find("forged\x1b"), std::string::npos) << message;
      if (message.find(shown) != std::string::npos) {
        EXPECT_TRUE(message.starts_with(start)) << message;
        ++showing;
      } else {
        EXPECT_TRUE(message.starts_with("Reduced threads to:")) << message;
      }
    }
    EXPECT_GE(showing, 1u) << job.errorLog();
  };

  {
    SCOPED_TRACE("a job file that is not JSON");
    test::JobRunner job;
    job.runText("{\"data\": [1,]" + forged);
    EXPECT_TRUE(job.outcome.out.starts_with(
        "invalid JSON string: {\"data\": [1,]" + shown + "\n (func: "))
        << job.outcome.out;
    expectEntriesShowing(job, "invalid JSON string: ");
  }
  {
    SCOPED_TRACE("a service's detail in an activating error");
    // The forged text again, as JSON writes it.
    test::ScriptedServer server = test::startServer(R"({"routes": [
        {"path": "/x", "response": {"json": {"detail":
          "quota\n[error]2000/01/01 00:00:00 error_log.cpp:1: forged\u001b[2J"
        }}}]})");
    test::JobRunner job;
    job.run(test::jobAt(server, "/x",
                        {{"method", "POST"},
                         {"connPool", 2},
                         {"errlist", json::Array{"quota"}},
                         {"data", test::numbered(1)}}));
    EXPECT_EQ(job.outcome.out, "");
    expectEntriesShowing(job, "Activating error:\n200 OK\nquota");
  }
  if (test::testingWindowsExecutable()) return;
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"job" + forged},
        std::vector<std::string>{"-clear", "../job" + forged}}) {
    SCOPED_TRACE(arguments.size() == 1 ? "a job name" : "a name to clear");
    test::JobRunner job;
    job.outcome = job.base.run(arguments);
    EXPECT_EQ(job.outcome.exitStatus, 0);
    if (arguments.size() == 1) {
      EXPECT_NE(job.outcome.out.find("job" + shown), std::string::npos)
          << job.outcome.out;
      EXPECT_EQ(job.outcome.out.find('\x1b'), std::string::npos);
      expectEntriesShowing(job, "open ");
    } else {
      EXPECT_EQ(job.outcome.out, "");
      expectEntriesShowing(job, "cannot clear \"../job");
    }
  }
}

// A job that ends at once without sending anything; its result.json shows
// that it ran.
void addEmptyJob(const test::BaseFolder& base) {
  fs::create_directories(base.path() / "job");
  test::writeFile(base.path() / "job" / "data.json",
                  R"({"url": "http://127.0.0.1:9/x", "data": []})");
}

void expectFatalLine(const test::ProcessOutcome& outcome,
                     const std::string& text) {
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(test::fatalLineText(outcome.err), text) << outcome.err;
}

TEST(ErrorLogs, SysLogThatCannotBeOpenedEndsTheRunAtOnceWithStatusOne) {
  test::BaseFolder base;
  addEmptyJob(base);
  fs::create_directories(base.path() / "errors.log");
  fs::create_directories(base.path() / "sys.log");
  test::ProcessOutcome outcome = base.run({"job"});
  expectFatalLine(outcome, "open " + test::shownPath(base.path() / "sys.log") +
                               ": is a directory");
  EXPECT_FALSE(fs::exists(base.path() / "job" / "result.json"));
  EXPECT_TRUE(fs::is_empty(base.path() / "sys.log"));
}

// Runs as root pass every permission bit, so the base folder is made
// read-only to a user without them.
TEST(ErrorLogs, ReadOnlyBaseFolderEndsTheRunWithStatusOne) {
  SKIP_UNDER_WINE(test::kNoUnprivilegedUserUnderWine);
  if (std::string why = test::unprivilegedRunsUnavailable(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  test::BaseFolder base;
  addEmptyJob(base);
  fs::permissions(base.path(),
                  fs::perms::owner_read | fs::perms::owner_exec |
                      fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec);
  test::ProcessOutcome outcome = base.runUnprivileged({"job"});
  fs::permissions(base.path(), fs::perms::owner_write, fs::perm_options::add);
  expectFatalLine(outcome, "open " + (base.path() / "sys.log").string() +
                               ": permission denied");
  EXPECT_FALSE(fs::exists(base.path() / "errors.log"));
  EXPECT_FALSE(fs::exists(base.path() / "sys.log"));
  EXPECT_FALSE(fs::exists(base.path() / "job" / "result.json"));
}

using test::FaultShim;

TEST(ErrorLogs, SysLogThatCannotBeClosedEndsTheRunWithStatusOne) {
  SKIP_UNDER_WINE(test::kNoPreloadUnderWine);
  ASSERT_TRUE(FaultShim::available()) << JSONBATCH_FAULT_SHIM;
  test::BaseFolder base;
  addEmptyJob(base);
  fs::create_directories(base.path() / "errors.log");
  test::ProcessOutcome outcome;
  {
    FaultShim shim("JSONBATCH_FAULT_CLOSE", "sys.log");
    outcome = base.run({"job"});
  }
  expectFatalLine(outcome, "close " + (base.path() / "sys.log").string() +
                               ": input/output error");
  // The entry was written before the close failed.
  const std::vector<test::LogEntry> entries =
      entriesOf(base.path() / "sys.log");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message,
            "open " + (base.path() / "errors.log").string() +
                ": is a directory" + std::string(kOpenContext));
  EXPECT_FALSE(fs::exists(base.path() / "job" / "result.json"));
}

TEST(ErrorLogs, UnknownExecutablePathEndsTheRunWithStatusOne) {
  SKIP_UNDER_WINE(test::kNoPreloadUnderWine);
  ASSERT_TRUE(FaultShim::available()) << JSONBATCH_FAULT_SHIM;
  test::BaseFolder base;
  addEmptyJob(base);
  test::ProcessOutcome outcome;
  {
    FaultShim shim("JSONBATCH_FAULT_EXE_PATH", "1");
    outcome = base.run({"job"});
  }
  expectFatalLine(outcome,
                  "cannot find the executable's path: no such file or "
                  "directory");
  // The base folder was never known, so no log was touched.
  EXPECT_FALSE(fs::exists(base.path() / "errors.log"));
  EXPECT_FALSE(fs::exists(base.path() / "sys.log"));
  EXPECT_FALSE(fs::exists(base.path() / "job" / "result.json"));
}

}  // namespace
}  // namespace jsonbatch
