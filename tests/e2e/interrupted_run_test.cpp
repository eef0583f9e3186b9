// A run stopped by a signal: it keeps every answer it received, gives each
// element it never sent a record saying so, logs why, and ends by that
// signal as a caller expects.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/job_runner.h"
#include "support/json_same.h"
#include "support/scripted_server.h"
#include "support/skip_under_wine.h"

namespace jsonbatch {
namespace {

using test::JobRunner;
using test::ScriptedServer;

constexpr std::string_view kNotSent = "Not sent: the run was interrupted";
constexpr std::string_view kInFlight =
    "Interrupted in flight: the service may have received the request";
constexpr std::string_view kWhere =
    "\n (func: callTessvan desc: end = runPasses(run, *engine, log, "
    "progress, stop))";

ScriptedServer slowEcho(double seconds) {
  return test::startServer(
      R"({"routes": [{"method": "POST", "prefix": "/",
           "response": {"echo": true, "delay": )" +
      std::to_string(seconds) + "}}]}");
}

std::string jobFor(const ScriptedServer& server, int elements) {
  return test::compactJson(test::jobAt(server, "/v1",
                                       {{"method", "POST"},
                                        {"connPool", 4.0},
                                        {"data", test::numbered(elements)}}));
}

// The elements the service received, by their "n", in order.
std::vector<double> receivedElements(const test::ServerRecords& records) {
  std::vector<double> received;
  for (const test::RecordedRequest& request : records.requests) {
    const json::Value element = test::parseJson(request.body);
    received.push_back(element.is_object() ? element.at("n").to_number<double>()
                                           : -1);
  }
  std::sort(received.begin(), received.end());
  return received;
}

void expectUnfinished(const json::Value& slot, std::size_t k,
                      std::string_view reason, const ScriptedServer& server) {
  EXPECT_EQ(test::recordDifference(
                slot, {.index = static_cast<std::int64_t>(k),
                       .status = 0,
                       .statusString = "",
                       .reason = std::string(reason),
                       .url = server.url("/v1"),
                       .json = json::Object{{"n", static_cast<double>(k)}}}),
            "")
      << k;
}

struct Interruption {
  int number;
  const char* name;
};

// How the program names an interruption, and how it ends by it. Under wine
// a SIGINT reaches a Windows program as the console's Ctrl-C, the event
// it gets on Windows; it ends with STATUS_CONTROL_C_EXIT, of which wine
// passes on the low byte.
struct Ending {
  std::string name;
  int signal = 0;
  int exitStatus = -1;
};

Ending endingBy(const Interruption& interruption) {
  if (test::testingWindowsExecutable()) return {"CTRL_C_EVENT", 0, 0x3A};
  return {interruption.name, interruption.number, -1};
}

void PrintTo(const Interruption& interruption, std::ostream* out) {
  *out << interruption.name;
}

class FirstInterruption : public ::testing::TestWithParam<Interruption> {};

TEST_P(FirstInterruption, KeepsWhatArrivedAndRecordsWhatWasNeverSent) {
  const Interruption interruption = GetParam();
  if (interruption.number != SIGINT) {
    SKIP_UNDER_WINE(std::string("wine ends a Windows program on ") +
                    interruption.name + " without telling it");
  }
  const Ending ending = endingBy(interruption);
  ScriptedServer server = slowEcho(0.1);
  JobRunner job;
  constexpr int kElements = 200;
  job.runText(jobFor(server, kElements), [&](pid_t pid) {
    if (waitForRequests(server, 12)) kill(pid, interruption.number);
  });
  EXPECT_EQ(job.outcome.endingSignal, ending.signal);
  EXPECT_EQ(job.outcome.exitStatus, ending.exitStatus);
  EXPECT_EQ(job.outcome.out, "");
  EXPECT_EQ(job.outcome.err, "");

  // Elements go out in order and what was in flight was let end: the
  // answers are the first elements, and every other one was never sent.
  const json::Array slots = job.slots();
  ASSERT_EQ(slots.size(), static_cast<std::size_t>(kElements));
  std::size_t answered = 0;
  while (answered < slots.size() &&
         test::jsonDifference(
             slots[answered],
             json::Object{{"n", static_cast<double>(answered)},
                          {"index", static_cast<double>(answered)}}) == "") {
    ++answered;
  }
  EXPECT_GE(answered, 12u);
  EXPECT_LT(answered, slots.size());
  for (std::size_t k = answered; k < slots.size(); ++k) {
    expectUnfinished(slots[k], k, kNotSent, server);
  }

  // The service saw exactly the elements answered, each once: nothing was
  // handed over once the run knew of the signal.
  Result<test::ServerRecords> seen = server.stop();
  ASSERT_TRUE(seen) << seen.error().text;
  std::vector<double> expected;
  for (std::size_t n = 0; n < answered; ++n) {
    expected.push_back(static_cast<double>(n));
  }
  EXPECT_EQ(receivedElements(*seen), expected);

  EXPECT_EQ(job.logMessages(), std::vector<std::string>{
                                   "Run interrupted by " + ending.name + ": " +
                                   std::to_string(kElements - answered) +
                                   " of " + std::to_string(kElements) +
                                   " elements not sent" + std::string(kWhere)});
}

INSTANTIATE_TEST_SUITE_P(
    Signals, FirstInterruption,
    ::testing::Values(Interruption{SIGTERM, "SIGTERM"},
                      Interruption{SIGINT, "SIGINT"},
                      Interruption{SIGHUP, "SIGHUP"}),
    [](const ::testing::TestParamInfo<Interruption>& param) {
      return std::string(param.param.name);
    });

TEST(InterruptedRun, ASecondSignalGivesUpWhatIsInFlight) {
  // Answers that send a good part of their body and then far less quickly
  // than the run takes to stop: any the run waited for would show in its
  // slot, and the part received is being read when it is given up.
  ScriptedServer server = test::startServer(
      R"({"routes": [{"method": "POST", "prefix": "/",
           "response": {"body": "[)" +
      std::string(300000, ' ') +
      R"(]", "chunk_size": 200000, "chunk_delay": 20}}]})");
  JobRunner job;
  constexpr int kElements = 50;
  job.runText(jobFor(server, kElements), [&](pid_t pid) {
    if (!waitForRequests(server, 4)) return;
    kill(pid, SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(pid, SIGINT);
  });
  const Ending ending = endingBy({SIGINT, "SIGINT"});
  EXPECT_EQ(job.outcome.endingSignal, ending.signal);
  EXPECT_EQ(job.outcome.exitStatus, ending.exitStatus);

  const json::Array slots = job.slots();
  ASSERT_EQ(slots.size(), static_cast<std::size_t>(kElements));
  for (std::size_t k = 0; k < slots.size(); ++k) {
    expectUnfinished(slots[k], k, k < 4 ? kInFlight : kNotSent, server);
  }
  Result<test::ServerRecords> seen = server.records();
  ASSERT_TRUE(seen) << seen.error().text;
  EXPECT_EQ(seen->totalRequests, 4u);
  EXPECT_EQ(job.logMessages(),
            std::vector<std::string>{
                "Run interrupted by " + ending.name +
                ": 46 of 50 elements not sent, 4 given up in flight" +
                std::string(kWhere)});
}

}  // namespace
}  // namespace jsonbatch
