// Runs that die, are stopped or meet a file system that fails them, and
// the run of the same job after: nothing received is lost, no POST reaches
// the service twice, result.json is whole or as it was, and two runs of one
// job never go at once.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/job_runner.h"
#include "support/json_same.h"
#include "support/scripted_server.h"
#include "support/skip_under_wine.h"
#include "support/text_files.h"

namespace jsonbatch {
namespace {

namespace fs = std::filesystem;
using test::jobAt;
using test::JobRunner;
using test::numbered;
using test::ScriptedServer;
using test::startServer;

constexpr std::string_view kInFlight =
    "Interrupted in flight: the service may have received the request";

// A POST's answer is its element; a GET's, which has no body, {"ok": true}.
ScriptedServer echoService(double delay) {
  const std::string wait = std::to_string(delay);
  return startServer(R"({"routes": [
      {"method": "POST", "prefix": "/", "response": {"echo": true, "delay": )" +
                     wait + R"(}},
      {"method": "GET", "prefix": "/", "response": {"json": {"ok": true},
       "delay": )" + wait +
                     "}}]}");
}

// The slot of element k as the echo service answers it.
json::Value answerOf(std::string_view method, const json::Value& element,
                     std::size_t k) {
  if (method == "GET") return test::withIndex(json::Object{{"ok", true}}, k);
  return test::withIndex(element, k);
}

json::Object echoJob(const ScriptedServer& server, std::string_view method,
                     int elements, int connPool) {
  json::Array data;
  for (int n = 0; n < elements; ++n) {
    json::Object element{{"n", static_cast<double>(n)}};
    // A GET sends the text members alone.
    if (method == "GET") element = {{"n", std::to_string(n)}};
    data.push_back(std::move(element));
  }
  return jobAt(server, "/v1",
               {{"method", std::string(method)},
                {"connPool", connPool},
                {"data", std::move(data)}});
}

// How many times the service received each element, by its "n".
std::map<std::string, int> receivedBy(const ScriptedServer& server) {
  std::map<std::string, int> received;
  Result<test::ServerRecords> records = server.records();
  EXPECT_TRUE(records);
  if (!records) return received;
  for (const test::RecordedRequest& request : records->requests) {
    if (request.method == "POST") {
      const json::Value element = test::parseJson(request.body);
      ++received[test::compactJson(element.at("n"))];
    } else {
      const std::size_t at = request.target.find("n=");
      ++received[at == std::string::npos ? "?" : request.target.substr(at + 2)];
    }
  }
  return received;
}

test::ProcessOutcome runAgain(const JobRunner& job) {
  return job.base.run({"job"});
}

// A run killed as the kernel's out-of-memory killer or a lost machine ends
// it, at moments chosen at random, then the same job run again: the result
// is that of a run that never stopped, but for POSTs that were in flight,
// which the service may have acted on and which are never sent again.
TEST(ResumedRun, AKilledRunLosesNothingAndSendsNoPostTwice) {
  std::mt19937 random(20270103);
  for (const std::string_view method : {"POST", "GET"}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(method) + " round " + std::to_string(round));
      constexpr int kElements = 300;
      constexpr int kConnPool = 10;
      ScriptedServer server = echoService(0.01);
      JobRunner job;
      const json::Object members =
          echoJob(server, method, kElements, kConnPool);
      const std::uint64_t killAt = std::uniform_int_distribution<std::uint64_t>(
          1, kElements - 1)(random);
      job.runText(test::compactJson(members), [&](pid_t pid) {
        waitForRequests(server, killAt);
        kill(pid, SIGKILL);
      });
      ASSERT_EQ(job.outcome.endingSignal, SIGKILL);
      ASSERT_TRUE(fs::exists(job.folder() / "run.journal"));

      test::ProcessOutcome again = runAgain(job);
      ASSERT_EQ(again.exitStatus, 0) << again.err;
      EXPECT_EQ(again.out, "");
      EXPECT_FALSE(fs::exists(job.folder() / "run.journal"));

      const json::Array slots = job.slots();
      ASSERT_EQ(slots.size(), static_cast<std::size_t>(kElements));
      const std::map<std::string, int> received = receivedBy(server);
      std::size_t givenUp = 0;
      for (std::size_t k = 0; k < slots.size(); ++k) {
        const json::Value& element = members.at("data").get_array()[k];
        const std::optional<test::ErrorRecord> record =
            test::errorRecord(slots[k]);
        if (record) {
          // Only a POST in flight at the kill.
          EXPECT_EQ(method, "POST") << k;
          EXPECT_EQ(record->reason, kInFlight) << k;
          ++givenUp;
          continue;
        }
        EXPECT_EQ(test::jsonDifference(slots[k], answerOf(method, element, k)),
                  "")
            << k;
      }
      EXPECT_LE(givenUp, static_cast<std::size_t>(kConnPool));
      for (const auto& [n, times] : received) {
        if (method == "POST") {
          EXPECT_EQ(times, 1) << "element " << n << " reached the service "
                              << times << " times";
        } else {
          // A GET in flight at the kill is sent again; nothing else is.
          EXPECT_LE(times, 2) << n;
        }
      }
      // A POST noted as handed over may have died with the run before it
      // left: it is recorded as in flight all the same, and never sent.
      EXPECT_GE(received.size() + givenUp, static_cast<std::size_t>(kElements));
    }
  }
}

// Killed while it writes result.json: the old file stays whole, and the
// next run writes the new one without sending anything.
TEST(ResumedRun, AKillWhileTheResultIsWrittenLeavesItWhole) {
  ScriptedServer server = startServer(R"({"routes": [{"prefix": "/",
      "response": {"json": {"text": ")" +
                                      std::string(4000, 'w') + R"("}}}]})");
  JobRunner job;
  const std::string text = test::compactJson(echoJob(server, "POST", 3000, 50));
  job.runText(text);
  ASSERT_EQ(job.outcome.exitStatus, 0);
  const std::string first = job.resultText();
  ASSERT_GT(first.size(), 10000000u);
  ASSERT_TRUE(server.reset());

  // The same job, answered the same: its result will be the same text. It
  // is killed once the new file is begun beside the old one.
  const fs::path beside = job.folder() / "result.json.new";
  job.runText(text, [&](pid_t pid) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(beside) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    kill(pid, SIGKILL);
  });
  ASSERT_EQ(job.outcome.endingSignal, SIGKILL);
  EXPECT_EQ(job.resultText(), first);
  Result<test::ServerRecords> sent = server.records();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->totalRequests, 3000u);

  test::ProcessOutcome again = runAgain(job);
  ASSERT_EQ(again.exitStatus, 0) << again.err;
  EXPECT_EQ(job.resultText(), first);
  EXPECT_FALSE(fs::exists(beside));
  sent = server.records();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->totalRequests, 3000u) << "sent again after the kill";
}

// Stopped by a signal: the records say what was not sent, the journal
// stays, and the next run sends just those, so that its result.json holds
// every answer.
TEST(ResumedRun, AnInterruptedRunIsCarriedOnByTheNextOne) {
  ScriptedServer server = echoService(0.05);
  JobRunner job;
  constexpr int kElements = 60;
  job.runText(test::compactJson(echoJob(server, "POST", kElements, 4)),
              [&](pid_t pid) {
                waitForRequests(server, 10);
                kill(pid, SIGINT);
              });
  // Under wine the program hears the console's Ctrl-C and ends with its
  // status.
  if (test::testingWindowsExecutable()) {
    ASSERT_EQ(job.outcome.exitStatus, 0x3A);
  } else {
    ASSERT_EQ(job.outcome.endingSignal, SIGINT);
  }
  std::size_t notSent = 0;
  for (const json::Value& slot : job.slots()) {
    const std::optional<test::ErrorRecord> record = test::errorRecord(slot);
    if (record && record->reason == "Not sent: the run was interrupted") {
      ++notSent;
    }
  }
  EXPECT_GT(notSent, 0u);
  EXPECT_TRUE(fs::exists(job.folder() / "run.journal"));

  test::ProcessOutcome again = runAgain(job);
  ASSERT_EQ(again.exitStatus, 0) << again.err;
  const json::Array slots = job.slots();
  ASSERT_EQ(slots.size(), static_cast<std::size_t>(kElements));
  const json::Array expected = test::withIndex(numbered(kElements));
  for (std::size_t k = 0; k < slots.size(); ++k) {
    EXPECT_EQ(test::jsonDifference(slots[k], expected[k]), "") << k;
  }
  for (const auto& [n, times] : receivedBy(server)) {
    EXPECT_EQ(times, 1) << n;
  }
  const std::vector<std::string> messages = job.logMessages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(),
            "Carried on from " + test::shownPath(job.folder() / "run.journal") +
                ": " + std::to_string(kElements - notSent) + " of " +
                std::to_string(kElements) + " elements taken from it");
  EXPECT_FALSE(fs::exists(job.folder() / "run.journal"));
}

TEST(ResumedRun, AJournalOfAnotherDataJsonIsSetAside) {
  ScriptedServer server = echoService(0);
  JobRunner job;
  fs::create_directories(job.folder());
  const std::string other = "not a journal of this job";
  test::writeFile(job.folder() / "run.journal", other);
  job.run(echoJob(server, "POST", 5, 5));
  ASSERT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;
  EXPECT_EQ(job.slots().size(), 5u);
  EXPECT_EQ(test::readFile(job.folder() / "run.journal.old-1"), other);
  EXPECT_FALSE(fs::exists(job.folder() / "run.journal"));
  const std::vector<std::string> messages = job.logMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0],
            test::shownPath(job.folder() / "run.journal") +
                " is not a journal of this data.json: set aside as "
                "run.journal.old-1, and the run starts afresh");
  for (const auto& [n, times] : receivedBy(server)) {
    EXPECT_EQ(times, 1) << n;
  }
}

// A second run of a job that is running fails at start and sends nothing,
// and so does -clear of it; the first goes on unharmed.
TEST(ResumedRun, OneRunOfAJobAtATime) {
  ScriptedServer server = echoService(0.05);
  JobRunner job;
  constexpr int kElements = 40;
  test::ProcessOutcome second;
  test::ProcessOutcome clear;
  job.runText(test::compactJson(echoJob(server, "POST", kElements, 2)),
              [&](pid_t) {
                waitForRequests(server, 3);
                second = runAgain(job);
                clear = job.base.run({"-clear", "job"});
              });
  ASSERT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;
  EXPECT_EQ(second.exitStatus, 0);
  EXPECT_EQ(second.out, "job \"job\" is already running\n");
  EXPECT_EQ(clear.exitStatus, 0);
  EXPECT_EQ(job.slots().size(), static_cast<std::size_t>(kElements));
  for (const auto& [n, times] : receivedBy(server)) {
    EXPECT_EQ(times, 1) << n;
  }
  const std::vector<std::string> messages = job.logMessages();
  ASSERT_EQ(messages.size(), 2u) << job.errorLog();
  EXPECT_EQ(messages[0],
            "job \"job\" is already running\n (func: main desc: err = "
            "callTessvan(&arg))");
  EXPECT_EQ(messages[1],
            "cannot clear \"job\": job \"job\" is already running\n (func: "
            "clearTempFiles desc: removal, err = checkRemoval(absPath, path, "
            "uuid))");
}

// A file-size limit below the new result.json: the write fails, is logged,
// and the old result.json stays whole; the journal keeps what came in, so
// that a run without the limit finishes the job.
TEST(ResumedRun, AFileSizeLimitLeavesTheOldResultWhole) {
  SKIP_UNDER_WINE("Windows has no limit on the size of a file");
  if (access("/usr/bin/prlimit", X_OK) != 0) {
    GTEST_SKIP() << "prlimit is not installed";
  }
  ScriptedServer server = echoService(0);
  JobRunner job;
  constexpr int kElements = 2000;
  const std::string text =
      test::compactJson(echoJob(server, "POST", kElements, 20));
  job.runText(text);
  ASSERT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;
  const std::string first = job.resultText();
  ASSERT_GT(first.size(), 60000u);

  job.launcher = {"/usr/bin/prlimit", "--fsize=50000"};
  job.runText(text);
  EXPECT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;
  EXPECT_EQ(job.outcome.endingSignal, 0);
  EXPECT_EQ(job.resultText(), first);
  EXPECT_FALSE(fs::exists(job.folder() / "result.json.new"));
  bool failureLogged = false;
  for (const std::string& message : job.logMessages()) {
    failureLogged =
        failureLogged || message.find("file too large") != std::string::npos;
  }
  EXPECT_TRUE(failureLogged) << job.errorLog();
  ASSERT_TRUE(fs::exists(job.folder() / "run.journal"));

  job.launcher.clear();
  test::ProcessOutcome again = runAgain(job);
  ASSERT_EQ(again.exitStatus, 0) << again.err;
  EXPECT_FALSE(fs::exists(job.folder() / "run.journal"));
  // Every answer the journal kept is there again. What was in flight when
  // the journal stopped taking answers came, but could be kept nowhere: a
  // POST the service may have acted on is not sent a third time.
  const json::Array firstSlots = test::parseJson(first).at("data").get_array();
  const json::Array slots = job.slots();
  ASSERT_EQ(slots.size(), firstSlots.size());
  std::size_t givenUp = 0;
  for (std::size_t k = 0; k < slots.size(); ++k) {
    const std::optional<test::ErrorRecord> record = test::errorRecord(slots[k]);
    if (record && record->reason == kInFlight) {
      ++givenUp;
      continue;
    }
    EXPECT_EQ(test::jsonDifference(slots[k], firstSlots[k]), "") << k;
  }
  EXPECT_LE(givenUp, 20u);
  // The first run sent every element, the second those it could note, the
  // third the rest: each once beyond the first run's.
  for (const auto& [n, times] : receivedBy(server)) {
    EXPECT_EQ(times, 2) << n;
  }
}

// What stands at result.json never makes a run hang or lose its answers:
// a FIFO is refused without opening it, a folder as before, and the next
// run, once the name is free, writes result.json from the journal alone.
TEST(ResumedRun, WhatStandsAtTheResultNeverHangsTheRun) {
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a folder");
    ScriptedServer server = echoService(0);
    JobRunner job;
    const fs::path result = job.folder() / "result.json";
    fs::create_directories(job.folder());
    if (fifo) {
      ASSERT_EQ(::mkfifo(result.c_str(), 0600), 0);
    } else {
      fs::create_directories(result);
    }
    job.timeLimit = std::chrono::seconds(20);
    job.run(echoJob(server, "POST", 3, 3));
    ASSERT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;
    const std::vector<std::string> messages = job.logMessages();
    ASSERT_EQ(messages.size(), 1u) << job.errorLog();
    EXPECT_EQ(messages[0],
              "open " + test::shownPath(result) +
                  (fifo ? ": not a regular file" : ": is a directory") +
                  "\n (func: callTessvan desc: err = "
                  "writeResultFile(jobFolder, prettyJSON))");
    EXPECT_TRUE(fs::exists(job.folder() / "run.journal"));

    fs::remove(result);
    test::ProcessOutcome again = runAgain(job);
    ASSERT_EQ(again.exitStatus, 0) << again.err;
    EXPECT_EQ(job.slots().size(), 3u);
    Result<test::ServerRecords> records = server.records();
    ASSERT_TRUE(records);
    EXPECT_EQ(records->totalRequests, 3u);
  }
}

// A second name of result.json, another account's say, keeps what it had:
// the name is replaced, nothing written through it.
TEST(ResumedRun, AHardLinkAtTheResultIsNotWrittenThrough) {
  ScriptedServer server = echoService(0);
  JobRunner job;
  fs::create_directories(job.folder());
  test::writeFile(job.folder() / "result.json", "someone else's");
  fs::create_hard_link(job.folder() / "result.json",
                       job.base.outside() / "theirs");
  job.run(echoJob(server, "POST", 2, 2));
  ASSERT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;
  EXPECT_EQ(job.slots().size(), 2u);
  EXPECT_EQ(test::readFile(job.base.outside() / "theirs"), "someone else's");
}

// A job folder that cannot keep a journal cannot keep its answers either:
// the job fails at start, and nothing is sent.
TEST(ResumedRun, AFolderThatCannotKeepAJournalFailsAtStart) {
  SKIP_UNDER_WINE(test::kNoUnprivilegedUserUnderWine);
  if (std::string why = test::unprivilegedRunsUnavailable(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  ScriptedServer server = echoService(0);
  JobRunner job;
  fs::create_directories(job.folder());
  test::writeFile(job.folder() / "data.json",
                  test::compactJson(echoJob(server, "POST", 2, 2)));
  fs::permissions(job.folder(), fs::perms::owner_read | fs::perms::owner_exec |
                                    fs::perms::others_read |
                                    fs::perms::others_exec);
  fs::permissions(job.folder() / "data.json", fs::perms::others_read,
                  fs::perm_options::add);
  // The unprivileged user needs the base folder to write its log in.
  fs::permissions(job.base.path(), fs::perms::all);
  test::ProcessOutcome outcome = job.base.runUnprivileged({"job"});
  fs::permissions(job.folder(), fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
  EXPECT_EQ(outcome.out,
            "open " + test::shownPath(job.folder() / "run.journal") +
                ": permission denied\n (func: callTessvan desc: journal, err "
                "= RunJournal::take(jobFolder, uuid, digest))\n");
  EXPECT_FALSE(fs::exists(job.folder() / "result.json"));
  Result<test::ServerRecords> records = server.records();
  ASSERT_TRUE(records);
  EXPECT_EQ(records->totalRequests, 0u);
}

}  // namespace
}  // namespace jsonbatch
