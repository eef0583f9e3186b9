// A whole job against a service that misbehaves at random: the run must end
// well, with one slot per element in order, each holding what the service
// meant to send for that element or an error record in the shape of what
// the service did to it, and the limit must hold as the run lowers it.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <string>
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
// are drawn in arrival order, so every run meets the same faults in the same
// places of the arrival order; the 429 bursts are rare enough that the limit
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

std::vector<int> reducedLimits(const std::string& log) {
  std::vector<int> limits;
  std::regex entry("Reduced threads to:([0-9]+)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), entry);
       it != std::sregex_iterator(); ++it) {
    limits.push_back(std::stoi((*it)[1]));
  }
  return limits;
}

bool isErrorRecord(const json::Value& slot) {
  const json::Object* record = slot.if_object();
  return record != nullptr && record->size() == 2 &&
         record->contains("status") && record->at("status").is_string() &&
         record->contains("error") && record->at("error").is_string();
}

// Whether a slot is in the shape of what the service last did to its
// element, the fault's kind, empty when it answered as scripted.
bool fitsFault(const json::Value& slot, const json::Value& sent,
               const std::string& fault, const std::string& address) {
  if (fault.empty()) return slot == sent;
  if (fault == "huge_headers") {
    // libcurl takes the smaller of the two sizes and refuses the larger.
    return test::compactJson(slot) == R"({"chaos":"huge_headers"})" ||
           (isErrorRecord(slot) &&
            slot.at("error").as_string() ==
                "Post \"" + address + "\": response headers too large");
  }
  if (!isErrorRecord(slot)) return false;
  const std::string status(slot.at("status").as_string());
  const std::string error(slot.at("error").as_string());
  if (fault == "server_error") {
    return (status == "500 Internal Server Error" ||
            status == "502 Bad Gateway" ||
            status == "503 Service Unavailable") &&
           error == "chaos";
  }
  if (fault == "too_many_requests") {
    // Only at limit 1 does an activating error stay as a record.
    return status == "429 Too Many Requests" && error == "slow down";
  }
  // The exchange itself failed, in the socket's or the decoder's words.
  return error.starts_with("Post \"" + address + "\": ");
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
  job.run(json::Object{{"url", address},
                       {"method", "POST"},
                       {"connPool", kConnPool},
                       {"errlist", json::Array{"429"}},
                       {"data", elements}});
  const test::ProcessOutcome& outcome = job.outcome;
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.err;

  Result<json::Value> result = json::readJson(job.resultText());
  ASSERT_TRUE(result) << result.error().text;
  ASSERT_TRUE(result->is_object());
  ASSERT_EQ(result->as_object().size(), 1u);
  const json::Array& slots = result->at("data").as_array();
  ASSERT_EQ(slots.size(), static_cast<std::size_t>(kElements));

  const std::string log = job.errorLog();
  const std::vector<int> limits = reducedLimits(log);
  ASSERT_FALSE(limits.empty()) << log.substr(0, 2000);
  int expectedLimit = kConnPool;
  for (int limit : limits) {
    expectedLimit = std::max(1, expectedLimit / 2);
    EXPECT_EQ(limit, expectedLimit);
  }

  Result<test::ServerRecords> records = server->stop();
  ASSERT_TRUE(records) << records.error().text;
  EXPECT_LE(records->maxInFlight, static_cast<std::uint64_t>(kConnPool));
  // An element sent again, by the run or on a fresh connection, ends as its
  // last attempt went.
  std::map<std::string, std::string> lastFault;
  for (const test::RecordedRequest& request : records->requests) {
    lastFault[request.body] = request.fault;
  }

  std::size_t answers = 0;
  std::map<std::string, std::size_t> recordsByFault;
  std::size_t mismatches = 0;
  for (int n = 0; n < kElements; ++n) {
    const json::Value& slot = slots[static_cast<std::size_t>(n)];
    const json::Value sent = element(n);
    auto last = lastFault.find(test::compactJson(sent));
    if (last == lastFault.end()) {
      if (++mismatches <= 10) ADD_FAILURE() << "element " << n << " never sent";
      continue;
    }
    if (isErrorRecord(slot)) {
      ++recordsByFault[last->second.empty() ? "(none)" : last->second];
    } else {
      ++answers;
    }
    if (!fitsFault(slot, sent, last->second, address) && ++mismatches <= 10) {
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
  for (int limit : limits) std::cout << " " << limit;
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
