// The line a person at a terminal sees while a job runs, and that nobody
// else sees.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/job_runner.h"
#include "support/skip_under_wine.h"
#include "support/text_files.h"

namespace jsonbatch::test {
namespace {

// Four at a time are answered; more than that get a 429, which the job
// names as an activating error.
constexpr char kThrottlingService[] = R"({"routes": [
    {"method": "POST", "prefix": "/",
     "response": {"delay": 0.05, "json": {"ok": true}},
     "throttle": {"above": 4, "body": "slow down"}}]})";

// A job of `count` elements, with a misspelt member beside the right one.
std::string jobFor(const ScriptedServer& server, int count = 40) {
  std::string data;
  for (int i = 0; i < count; ++i)
    data += (i ? ",{\"n\":" : "{\"n\":") + std::to_string(i) + "}";
  return R"({"ssl": false, "base_Url": "127.0.0.1:)" +
         std::to_string(server.port()) +
         R"(", "url": "/v1", "method": "POST", "connPool": 8, "conPool": 2,
             "errlist": ["429"], "data": [)" +
         data + "]}";
}

// Why the tests through script(1) are left out under wine: the console side
// of the progress line and the summary is not tested.
constexpr const char* kNoTerminalUnderWine =
    "script(1), which gives the program a terminal, cannot start a Windows "
    "program";

// What a terminal of `columns` shows of `command`, run through script(1),
// which gives it a pseudo-terminal; `alongside` acts meanwhile on script.
ProcessOutcome onTerminal(const JobRunner& job, int columns,
                          const std::string& command,
                          const Alongside& alongside = {}) {
  return runProcess(
      "/usr/bin/script",
      {"-q", "-e", "-c",
       "stty cols " + std::to_string(columns) + "; " + command, "/dev/null"},
      job.base.path().parent_path(), std::chrono::seconds(60), alongside);
}

// The lines a terminal was given, each redrawing of the line apart.
std::vector<std::string> drawnLines(const std::string& shown) {
  std::vector<std::string> lines;
  std::string line;
  for (const char c : shown) {
    if (c == '\r' || c == '\n') {
      if (!line.empty()) lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

TEST(Progress, ATerminalSeesTheRunGoAndTheLimitHalved) {
  SKIP_UNDER_WINE(kNoTerminalUnderWine);
  const std::filesystem::path script = "/usr/bin/script";
  if (!std::filesystem::exists(script)) GTEST_SKIP() << "no script(1) here";
  ScriptedServer server = startServer(kThrottlingService);
  JobRunner job;
  std::filesystem::create_directories(job.folder());
  writeFile(job.folder() / "data.json", jobFor(server));

  const ProcessOutcome shown =
      onTerminal(job, 200, job.base.executable().string() + " job");
  ASSERT_EQ(shown.exitStatus, 0) << shown.out << shown.err;
  const std::vector<std::string> lines = drawnLines(shown.out);
  ASSERT_GE(lines.size(), 4u) << shown.out;
  // Before the run, what of the job was ignored.
  EXPECT_EQ(lines.front(),
            "data.json members that match no field, ignored: \"conPool\"");
  EXPECT_NE(shown.out.find("/40 filled, "), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find(" in flight, limit 8"), std::string::npos);
  EXPECT_NE(shown.out.find("limit 8 -> 4"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find(", pass 2"), std::string::npos);
  // At the end the line gives way to a summary that stays.
  EXPECT_TRUE(lines[lines.size() - 2].find(" done: 40 elements, 40 answers, "
                                           "0 error records, limit 8 -> 4") !=
              std::string::npos)
      << shown.out;
  EXPECT_EQ(lines.back(), "result: " + (job.folder() / "result.json").string());
  EXPECT_TRUE(shown.out.ends_with("\n")) << shown.out;
  EXPECT_EQ(job.slots().size(), 40u);

  // A narrow terminal gets lines that fit, with what matters most.
  ASSERT_TRUE(server.reset());
  const ProcessOutcome narrow =
      onTerminal(job, 44, job.base.executable().string() + " job");
  ASSERT_EQ(narrow.exitStatus, 0) << narrow.out << narrow.err;
  for (const std::string& line : drawnLines(narrow.out)) {
    if (line.find("/40 filled") == std::string::npos) continue;
    EXPECT_LT(line.find_last_not_of(' '), 43u) << line;
    EXPECT_NE(line.find("% "), std::string::npos) << line;
  }

  // A caller that reads the streams sees nothing of it.
  ASSERT_TRUE(server.reset());
  job.runText(jobFor(server));
  EXPECT_EQ(job.outcome.exitStatus, 0);
  EXPECT_EQ(job.outcome.err, "");
  EXPECT_EQ(job.outcome.out, "");
}

// Interrupted at a terminal, the line says it is stopping and what another
// Ctrl-C does, and the summary says what was not sent.
TEST(Progress, ATerminalSeesTheRunStopWhenInterrupted) {
  SKIP_UNDER_WINE(kNoTerminalUnderWine);
  const std::filesystem::path script = "/usr/bin/script";
  if (!std::filesystem::exists(script)) GTEST_SKIP() << "no script(1) here";
  // Slow enough that the run is seen waiting for what is in flight.
  ScriptedServer server = startServer(R"({"routes": [
      {"method": "POST", "prefix": "/",
       "response": {"delay": 1.5, "json": {"ok": true}}}]})");
  JobRunner job;
  std::filesystem::create_directories(job.folder());
  writeFile(job.folder() / "data.json", jobFor(server, 100));
  const std::filesystem::path pidFile = job.base.path() / "pid";

  const ProcessOutcome shown =
      onTerminal(job, 200,
                 "echo $$ > " + pidFile.string() + "; exec " +
                     job.base.executable().string() + " job",
                 [&](pid_t) {
                   waitForRequests(server, 8);
                   const std::string pid = readFile(pidFile);
                   kill(static_cast<pid_t>(std::stol(pid)), SIGINT);
                 });
  // script(1) ends as its command did: by SIGINT.
  EXPECT_EQ(shown.exitStatus, 128 + SIGINT) << shown.out << shown.err;
  EXPECT_NE(shown.out.find(" stopping: 8 in flight, Ctrl-C again abandons "
                           "them, 0/100 filled"),
            std::string::npos)
      << shown.out;
  // The elements not sent hold error records, which the summary counts and
  // names, and whose reason it lists as any other.
  const std::vector<std::string> lines = drawnLines(shown.out);
  ASSERT_GE(lines.size(), 3u) << shown.out;
  EXPECT_NE(lines[lines.size() - 3].find(
                " interrupted by SIGINT: 100 elements, 8 answers, 92 error "
                "records (92 not sent)"),
            std::string::npos)
      << shown.out;
  EXPECT_EQ(lines[lines.size() - 2], "  92  Not sent: the run was interrupted");
  EXPECT_EQ(job.slots().size(), 100u);
}

// The run after one that died with POSTs in flight records them as given up
// in flight, and the summary says so: they were counted as failures, and
// their reason left out.
TEST(Progress, ATerminalSeesWhatARunThatDiedLeftInFlight) {
  SKIP_UNDER_WINE(kNoTerminalUnderWine);
  const std::filesystem::path script = "/usr/bin/script";
  if (!std::filesystem::exists(script)) GTEST_SKIP() << "no script(1) here";
  ScriptedServer server = startServer(R"({"routes": [
      {"method": "POST", "prefix": "/",
       "response": {"delay": 1.5, "json": {"ok": true}}}]})");
  JobRunner job;
  job.runText(jobFor(server, 20), [&](pid_t pid) {
    waitForRequests(server, 8);
    kill(pid, SIGKILL);
  });
  ASSERT_EQ(job.outcome.endingSignal, SIGKILL);

  const ProcessOutcome shown =
      onTerminal(job, 200, job.base.executable().string() + " job");
  ASSERT_EQ(shown.exitStatus, 0) << shown.out << shown.err;
  const std::vector<std::string> lines = drawnLines(shown.out);
  ASSERT_GE(lines.size(), 3u) << shown.out;
  EXPECT_NE(lines[lines.size() - 3].find(
                " done: 20 elements, 12 answers, 8 error records (8 given up "
                "in flight)"),
            std::string::npos)
      << shown.out;
  EXPECT_EQ(lines[lines.size() - 2],
            "  8  Interrupted in flight: the service may have received the "
            "request");
}

}  // namespace
}  // namespace jsonbatch::test
