// A whole job against a service that misbehaves at random: the run must end
// well, with one slot per element in order, each holding what the service
// meant to send for that element or an error record in the shape of what
// the service did to it, and the limit must hold as the run lowers it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "json/reader.h"
#include "support/job_runner.h"
#include "support/scripted_server.h"

namespace jsonbatch {
namespace {

using test::ScriptedServer;

constexpr int kElements = 10000;
constexpr int kConnPool = 32;

// About one request in twenty meets a fault. The seed is fixed, and faults
// are drawn in arrival order, so every run meets the same faults at the same
// positions in the arrival order; the 429 bursts are rare enough that the limit
// is not down to 1 long before the end, and the stalls short enough that a
// run at a low limit does not wait long on them. Each stall ends well
// within the run's idle limit, with the server dropping the connection.
// Answers wait a little, so that requests pile up to the limit.
constexpr const char* kScript = R"({
  "routes": [{"method": "POST", "path": "/items",
              "response": {"echo": true, "delay": 0.003}}],
  "chaos": {"seed": 31337, "burst": 2, "stall": 0.3,
            "faults": {"reset_before_headers": 0.008, "reset_mid_body": 0.008,
                       "truncated_chunked": 0.008, "broken_gzip": 0.008,
                       "server_error": 0.01, "too_many_requests": 0.0005,
                       "stall_before_headers": 0.0008,
                       "stall_mid_body": 0.0008, "huge_headers": 0.006}}})";

// Element n: its number and a string that must come back byte for byte.
json::Value element(int n) {
  return json::Object{
      {"n", static_cast<double>(n)},
      {"s", "\xC3\xA9l\xC3\xA9ment \"" + std::to_string(n) + "\"\\\t"}};
}

// Whether a slot is in the shape of what the service last did to element
// `n`, the fault's kind, empty when it answered as scripted.
bool fitsFault(const json::Value& slot, int n, const std::string& fault,
               const std::string& address) {
  const json::Value sent = element(n);
  if (fault.empty())
    return slot == test::withIndex(sent, static_cast<std::size_t>(n));
  std::optional<test::ErrorRecord> record = test::errorRecord(slot);
  // libcurl takes the smaller of the two sizes of headers and refuses the
  // larger.
  if (fault == "huge_headers" && !record) {
    return slot == test::withIndex(json::Object{{"chaos", "huge_headers"}},
                                   static_cast<std::size_t>(n));
  }
  if (!record || record->index != n || record->url != address ||
      record->json != sent) {
    return false;
  }
  if (fault == "huge_headers") {
    return record->status == 0 &&
           record->reason ==
               "Post \"" + address + "\": response headers too large";
  }
  if (fault == "server_error" || fault == "too_many_requests") {
    // The body is no JSON: the reader's words, with the answer's status.
    // A 429 stays a record only at the limit 1.
    const std::set<std::pair<std::int64_t, std::string>> statuses =
        fault == "server_error"
            ? std::set<std::pair<std::int64_t,
                                 std::string>>{{500,
                                                "500 Internal Server Error"},
                                               {502, "502 Bad Gateway"},
                                               {503, "503 Service Unavailable"}}
            : std::set<std::pair<std::int64_t, std::string>>{
                  {429, "429 Too Many Requests"}};
    return statuses.contains({record->status, record->statusString}) &&
           !record->reason.empty();
  }
  // The exchange itself failed, in the socket's or the decoder's words.
  return record->status == 0 && record->statusString.empty() &&
         record->reason.starts_with("Post \"" + address + "\": ");
}

TEST(JobChaos, EverySlotIsFilledInTheShapeOfWhatTheServiceDid) {
  const auto started = std::chrono::steady_clock::now();
  Result<ScriptedServer> server = ScriptedServer::start(
      {.script = kScript, .lifetime = std::chrono::seconds(600)});
  ASSERT_TRUE(server) << server.error().text;
  const std::string address = server->url("/items");

  json::Array elements;
  for (int n = 0; n < kElements; ++n) elements.push_back(element(n));
  // The limit only guards against a hang, and stays under the test's own
  // time limit, so that a hanging run is ended here and reported.
  test::JobRunner job;
  job.timeLimit = std::chrono::seconds(100);
  job.run(test::jobAt(*server, "/items",
                      {{"method", "POST"},
                       {"connPool", kConnPool},
                       {"errlist", json::Array{"429"}},
                       {"data", elements}}));
  const test::ProcessOutcome& outcome = job.outcome;
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.err;

  Result<json::Value> result = json::readJson(job.resultText());
  ASSERT_TRUE(result) << result.error().text;
  ASSERT_TRUE(result->is_object());
  ASSERT_EQ(result->as_object().size(), 1u);
  const json::Array& slots = result->at("data").as_array();
  ASSERT_EQ(slots.size(), static_cast<std::size_t>(kElements));

  const std::vector<std::int64_t> limits =
      test::reducedLimits(job.logMessages());
  ASSERT_FALSE(limits.empty()) << job.errorLog().substr(0, 2000);
  std::int64_t expectedLimit = kConnPool;
  for (std::int64_t limit : limits) {
    expectedLimit = std::max<std::int64_t>(1, expectedLimit / 2);
    EXPECT_EQ(limit, expectedLimit);
  }

  Result<test::ServerRecords> records = server->stop();
  ASSERT_TRUE(records) << records.error().text;
  EXPECT_LE(records->maxInFlight, static_cast<std::uint64_t>(kConnPool));
  // An element sent again after an activating error ends as its last
  // attempt went. Nothing else sends one twice.
  std::map<std::string, std::string> lastFault;
  for (const test::RecordedRequest& request : records->requests) {
    lastFault[request.body] = request.fault;
  }

  std::size_t answers = 0;
  std::map<std::string, std::size_t> recordsByFault;
  std::size_t mismatches = 0;
  for (int n = 0; n < kElements; ++n) {
    const json::Value& slot = slots[static_cast<std::size_t>(n)];
    auto last = lastFault.find(test::compactJson(element(n)));
    if (last == lastFault.end()) {
      if (++mismatches <= 10) ADD_FAILURE() << "element " << n << " never sent";
      continue;
    }
    if (test::errorRecord(slot)) {
      ++recordsByFault[last->second.empty() ? "(none)" : last->second];
    } else {
      ++answers;
    }
    if (!fitsFault(slot, n, last->second, address) && ++mismatches <= 10) {
      ADD_FAILURE() << "element " << n << " met \"" << last->second
                    << "\" and its slot is " << test::compactJson(slot);
    }
  }
  EXPECT_EQ(mismatches, 0u);

  std::set<std::string> injected;
  for (const auto& [kind, count] : records->faults) {
    if (count > 0) injected.insert(kind);
  }
  EXPECT_EQ(injected,
            (std::set<std::string>{
                "reset_before_headers", "reset_mid_body", "truncated_chunked",
                "broken_gzip", "server_error", "too_many_requests",
                "stall_before_headers", "stall_mid_body", "huge_headers"}));

  std::cout << "elements " << kElements << ", server saw "
            << records->totalRequests << " requests on "
            << records->totalConnections << " connections, max in flight "
            << records->maxInFlight << "\nfaults:";
  for (const auto& [kind, count] : records->faults) {
    std::cout << " " << kind << "=" << count;
  }
  std::cout << "\nlimits:";
  for (std::int64_t limit : limits) std::cout << " " << limit;
  std::cout << "\nslots: " << answers << " answers, "
            << kElements - static_cast<int>(answers) << " records:";
  for (const auto& [kind, count] : recordsByFault) {
    std::cout << " " << kind << "=" << count;
  }
  std::cout << "\nwall "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                             started)
                   .count()
            << " s\n";
}

}  // namespace
}  // namespace jsonbatch
