// Runs that pace themselves: a cap on the rate ("maxRate"), and the
// adaptive mode ("adaptive") against services that refuse past a rate or
// past a count in flight, with and without the fields that say when to
// come back. Kept small: each service allows tens of requests a second.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/job_runner.h"
#include "support/json_same.h"
#include "support/scripted_server.h"

namespace jsonbatch {
namespace {

using test::jobAt;
using test::JobRunner;
using test::numbered;
using test::ScriptedServer;
using test::startServer;
using test::withIndex;

// An echo service behind a token bucket of `rate` a second, refusing with
// `fields` (the scripted server's names) and a line of text, as a front
// server's own page is: a body that is no JSON answer, and so a failure
// that its status text can make an activating error.
ScriptedServer bucketService(double rate, int burst, std::string_view fields) {
  return startServer(R"({"routes": [{"method": "POST", "path": "/v1",
      "response": {"echo": true, "delay": 0.02},
      "rate_limit": {"rate": )" +
                     std::to_string(rate) + R"(, "burst": )" +
                     std::to_string(burst) + R"(, "fields": ")" +
                     std::string(fields) + R"(",
                     "body": "Too Many Requests"}}]})");
}

json::Object adaptiveJob(const ScriptedServer& server, int elements,
                         json::Object more = {}) {
  json::Object members = {{"method", "POST"},
                          {"errlist", json::Array{"429"}},
                          {"adaptive", true},
                          {"data", numbered(elements)}};
  for (auto& member : more) members[member.key()] = member.value();
  return jobAt(server, "/v1", std::move(members));
}

// How many requests each element's "n" reached the service with, and how
// many of those it answered other than with a refusal.
struct Seen {
  std::map<double, int> sent;
  std::map<double, int> accepted;
  int refused = 0;
};
Seen seenBy(const test::ServerRecords& records) {
  Seen seen;
  for (const test::RecordedRequest& request : records.requests) {
    const json::Value element = test::parseJson(request.body);
    const double n =
        element.is_object() ? element.at("n").to_number<double>() : -1;
    ++seen.sent[n];
    if (request.status == 429) {
      ++seen.refused;
    } else {
      ++seen.accepted[n];
    }
  }
  return seen;
}

std::size_t countStartingWith(const std::vector<std::string>& messages,
                              std::string_view start) {
  return static_cast<std::size_t>(std::count_if(
      messages.begin(), messages.end(),
      [&](const std::string& m) { return m.starts_with(start); }));
}

// Every slot holds its own answer, and each element got through exactly
// once: a refused POST was sent again, none that was answered was.
void expectEveryAnswerOnce(const JobRunner& job, const ScriptedServer& server,
                           int elements) {
  const json::Array slots = job.slots();
  ASSERT_EQ(slots.size(), static_cast<std::size_t>(elements));
  const json::Array expected = withIndex(numbered(elements));
  for (std::size_t k = 0; k < slots.size(); ++k) {
    EXPECT_EQ(test::jsonDifference(slots[k], expected[k]), "") << k;
  }
  Result<test::ServerRecords> records = server.records();
  ASSERT_TRUE(records) << records.error().text;
  const Seen seen = seenBy(*records);
  for (int n = 0; n < elements; ++n) {
    EXPECT_EQ(seen.accepted.count(n) ? seen.accepted.at(n) : 0, 1) << n;
  }
}

struct BucketCase {
  const char* fields;
  bool asksWait;  // the fields say when to come back
  // In whole seconds from the refusal: a second at least. A date, or a
  // Unix time, is a whole second of the clock, which may come sooner.
  bool waitsASecond;
};

// Names the case in a failure's report rather than its bytes.
void PrintTo(const BucketCase& bucket, std::ostream* out) {
  *out << bucket.fields;
}

class AdaptiveAgainstABucket : public ::testing::TestWithParam<BucketCase> {};

TEST_P(AdaptiveAgainstABucket, FillsEverySlotAndHonoursTheWait) {
  const BucketCase bucket = GetParam();
  constexpr int kElements = 40;
  ScriptedServer server = bucketService(20, 5, bucket.fields);
  JobRunner job;
  job.run(adaptiveJob(server, kElements, {{"connPool", 16}}));
  EXPECT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;
  EXPECT_EQ(job.outcome.out, "");
  expectEveryAnswerOnce(job, server, kElements);

  // The log has a line for each pause and each change, none for a request.
  const std::vector<std::string> messages = job.logMessages();
  EXPECT_EQ(countStartingWith(messages, "Activating error"), 0u);
  Result<test::ServerRecords> records = server.records();
  ASSERT_TRUE(records);
  const Seen seen = seenBy(*records);
  EXPECT_GT(seen.refused, 0) << "the service never refused: nothing tested";
  EXPECT_LE(seen.refused, kElements / 2);
  const std::size_t pauses = countStartingWith(messages, "Waiting ");
  EXPECT_EQ(pauses > 0, bucket.asksWait);
  EXPECT_LE(pauses, static_cast<std::size_t>(seen.refused));
  for (const std::string& message : messages) {
    const bool known = message.starts_with("Reduced threads to:") ||
                       message.starts_with("Raised threads to:") ||
                       message.starts_with("Reduced the rate to ") ||
                       message.starts_with("Waiting ");
    EXPECT_TRUE(known) << message;
  }

  // Asked to wait a second or more, the run sent nothing new meanwhile:
  // what arrived soon after a refusal had left before the refusal came.
  if (bucket.waitsASecond) {
    for (const test::RecordedRequest& refusal : records->requests) {
      if (refusal.status != 429) continue;
      for (const test::RecordedRequest& request : records->requests) {
        EXPECT_FALSE(request.time > refusal.time + 0.15 &&
                     request.time < refusal.time + 0.85)
            << "a request at " << request.time << " s, "
            << (request.time - refusal.time) << " s after a refusal";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fields, AdaptiveAgainstABucket,
    ::testing::Values(BucketCase{"retry-after", true, true},
                      BucketCase{"retry-after-date", true, false},
                      BucketCase{"x-ratelimit", true, true},
                      BucketCase{"x-ratelimit-epoch", true, false},
                      BucketCase{"ratelimit", true, true},
                      BucketCase{"none", false, false}),
    [](const ::testing::TestParamInfo<BucketCase>& param) {
      std::string name = param.param.fields;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

TEST(PacedRun, AdaptiveKeepsBelowALimitInFlight) {
  // The demo service's kind: a 429 past 4 requests at once, with no word of
  // when to come back.
  ScriptedServer server = startServer(R"({"routes": [{"method": "POST",
      "path": "/v1", "response": {"echo": true, "delay": 0.05},
      "throttle": {"above": 4, "body": "busy"}}]})");
  constexpr int kElements = 150;
  JobRunner job;
  job.run(adaptiveJob(server, kElements));
  EXPECT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;
  expectEveryAnswerOnce(job, server, kElements);
  Result<test::ServerRecords> records = server.records();
  ASSERT_TRUE(records);
  EXPECT_LE(seenBy(*records).refused, kElements / 5);
  EXPECT_GE(countStartingWith(job.logMessages(), "Reduced threads to:"), 1u);
}

// Refused with nothing but the status line: the record says what an empty
// answer's says, and the status line alone still made it a refusal.
TEST(PacedRun, AServiceThatAlwaysRefusesEndsWithEveryElementRecorded) {
  ScriptedServer server = startServer(R"({"routes": [{"method": "POST",
      "path": "/v1", "response": {"echo": true},
      "throttle": {"above": 0}}]})");
  constexpr int kElements = 6;
  JobRunner job;
  job.timeLimit = std::chrono::seconds(30);
  job.run(adaptiveJob(server, kElements, {{"maxTries", 3}}));
  EXPECT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;
  const json::Array slots = job.slots();
  ASSERT_EQ(slots.size(), static_cast<std::size_t>(kElements));
  for (std::size_t k = 0; k < slots.size(); ++k) {
    EXPECT_EQ(
        test::recordDifference(slots[k], {.index = static_cast<std::int64_t>(k),
                                          .status = 0,
                                          .statusString = "",
                                          .reason = "Body response is empty",
                                          .url = server.url("/v1"),
                                          .json = numbered(kElements)[k]}),
        "")
        << k;
  }
  // Each element was tried as often as the job allows, and no more.
  Result<test::ServerRecords> records = server.records();
  ASSERT_TRUE(records);
  for (const auto& [n, sent] : seenBy(*records).sent) {
    EXPECT_EQ(sent, 3) << n;
  }
}

TEST(PacedRun, AWaitLongerThanMaxWaitEndsTheRun) {
  ScriptedServer server = startServer(R"({"routes": [{"method": "POST",
      "path": "/v1", "response": {"echo": true, "delay": 0.05},
      "throttle": {"above": 0, "headers": {"Retry-After": "3600"},
                   "body": "come back in an hour"}}]})");
  constexpr int kElements = 30;
  JobRunner job;
  job.run(adaptiveJob(server, kElements, {{"maxWait", 5}, {"connPool", 1}}));
  EXPECT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;
  const json::Array slots = job.slots();
  ASSERT_EQ(slots.size(), static_cast<std::size_t>(kElements));
  // The first element was refused, and told to wait an hour: its record
  // says so; nothing else was sent.
  const std::optional<test::ErrorRecord> first = test::errorRecord(slots[0]);
  ASSERT_TRUE(first) << test::compactJson(slots[0]);
  EXPECT_EQ(first->statusString, "429 Too Many Requests");
  for (std::size_t k = 1; k < slots.size(); ++k) {
    const std::optional<test::ErrorRecord> record = test::errorRecord(slots[k]);
    ASSERT_TRUE(record) << k;
    EXPECT_EQ(record->reason,
              "Not sent: the service asked to wait longer than maxWait");
  }
  Result<test::ServerRecords> records = server.records();
  ASSERT_TRUE(records);
  EXPECT_EQ(records->totalRequests, 1u);
  const std::vector<std::string> messages = job.logMessages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(),
            "The service asked to wait 3.6e+03 s, longer than maxWait (5 s): "
            "29 of 30 elements not sent");
}

TEST(PacedRun, AnInterruptionDuringAPauseActsAtOnce) {
  ScriptedServer server = startServer(R"({"routes": [{"method": "POST",
      "path": "/v1", "response": {"echo": true},
      "throttle": {"above": 0, "headers": {"Retry-After": "30"},
                   "body": "later"}}]})");
  constexpr int kElements = 10;
  JobRunner job;
  const auto started = std::chrono::steady_clock::now();
  job.runText(
      test::compactJson(adaptiveJob(server, kElements, {{"connPool", 1}})),
      [&](pid_t pid) {
        // The first refusal starts a pause of 30 s.
        test::waitForRequests(server, 1, std::chrono::seconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(pid, SIGINT);
      });
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::seconds(10)) << "the pause outlived the signal";
  const json::Array slots = job.slots();
  ASSERT_EQ(slots.size(), static_cast<std::size_t>(kElements));
  for (std::size_t k = 0; k < slots.size(); ++k) {
    const std::optional<test::ErrorRecord> record = test::errorRecord(slots[k]);
    ASSERT_TRUE(record) << k;
    EXPECT_EQ(record->reason, "Not sent: the run was interrupted") << k;
  }
}

TEST(PacedRun, ACapOnTheRateSpacesTheStarts) {
  ScriptedServer server = startServer(R"({"routes": [{"method": "POST",
      "path": "/v1", "response": {"echo": true}}]})");
  // 20 a second, as a number and as API documents write it, spread over a
  // limit in flight that would allow far more.
  for (const json::Value& rate : {json::Value(20), json::Value("1200/min")}) {
    SCOPED_TRACE(test::compactJson(rate));
    ASSERT_TRUE(server.reset());
    constexpr int kElements = 21;
    JobRunner job;
    const auto started = std::chrono::steady_clock::now();
    job.run(jobAt(server, "/v1",
                  {{"method", "POST"},
                   {"maxRate", rate},
                   {"data", numbered(kElements)}}));
    const std::chrono::duration<double> took =
        std::chrono::steady_clock::now() - started;
    EXPECT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;
    expectEveryAnswerOnce(job, server, kElements);
    Result<test::ServerRecords> records = server.records();
    ASSERT_TRUE(records);
    ASSERT_EQ(records->requests.size(), static_cast<std::size_t>(kElements));
    // Held where a loaded machine cannot make it fail: a stalled server
    // reads several requests at once, so the gaps between its records say
    // little, but nothing makes 20 intervals pass sooner. The pacer's own
    // spacing is held against a fake clock in its unit tests.
    EXPECT_GE(took.count(), 20 * 0.05 - 0.015);
    EXPECT_EQ(job.errorLog(), "");
  }
}

}  // namespace
}  // namespace jsonbatch
