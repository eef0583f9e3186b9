// Whole job runs: the built executable in a temporary base folder, a job
// folder beside it, and the scripted server on loopback as the service.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/job_runner.h"
#include "support/json_same.h"
#include "support/scripted_server.h"

namespace jsonbatch {
namespace {

using test::compactJson;
using test::JobRunner;
using test::ScriptedServer;
using test::startServer;

json::Value numbered(int count, std::string_view member = "n") {
  json::Array list;
  for (int n = 0; n < count; ++n) {
    json::Object element;
    element[member] = static_cast<double>(n);
    list.push_back(std::move(element));
  }
  return list;
}

TEST(JobRun, PostsEveryElementAndWritesAnswersInOrder) {
  ScriptedServer server = startServer(R"({"routes": [
      {"method": "POST", "prefix": "/echo",
       "response": {"echo": true, "delay": 0.01}}]})");
  JobRunner job;
  json::Value elements = numbered(60);
  // The address names no scheme: "ssl" false makes it plain HTTP.
  std::string address =
      server.url("/echo").substr(std::string("http://").size());
  job.run({{"url", address},
           {"method", "post"},
           {"connPool", 7},
           {"data", elements}});

  EXPECT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;
  json::Value result = job.result();
  EXPECT_EQ(test::jsonDifference(result, json::Object{{"data", elements}}), "");

  Result<test::ServerRecords> records = server.stop();
  ASSERT_TRUE(records);
  EXPECT_EQ(records->totalRequests, 60u);
  EXPECT_LE(records->maxInFlight, 7u);
  EXPECT_LE(records->totalConnections, 7u);
  EXPECT_EQ(records->requests.front().body, R"({"n":0})");
}

TEST(JobRun, GetJoinsTextMembersToTheQuery) {
  ScriptedServer server = startServer(R"({"routes": [
      {"method": "GET", "path": "/find", "response": {"json": {"data": 1}}}]})");
  JobRunner job;
  job.run(
      {{"url", server.url("/find?z=9&a=0")},
       {"method", "GET"},
       {"data",
        json::Array{json::Object{{"a", "1 2"}, {"b", 5}, {"c", "x&y"}}, 7}}});

  EXPECT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;
  json::Value result = job.result();
  const json::Array& slots = result.at("data").as_array();
  ASSERT_EQ(slots.size(), 2u);
  // The envelope {"data": 1} is unwrapped; a GET element that is not an
  // object cannot become a query and gets an error record.
  EXPECT_EQ(compactJson(slots[0]), "1");
  EXPECT_NE(slots[1].at("error").as_string().find("must be a JSON object"),
            std::string::npos);
  Result<test::ServerRecords> records = server.stop();
  ASSERT_TRUE(records);
  ASSERT_EQ(records->requests.size(), 1u);
  EXPECT_EQ(records->requests[0].target, "/find?a=0&a=1+2&c=x%26y&z=9");
}

// Reads the limits the run reported, in order.
std::vector<int> reducedLimits(const std::string& log) {
  std::vector<int> limits;
  std::regex entry("Reduced threads to:([0-9]+)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), entry);
       it != std::sregex_iterator(); ++it) {
    limits.push_back(std::stoi((*it)[1]));
  }
  return limits;
}

TEST(JobRun, ActivatingErrorHalvesTheLimitAndSendsTheRestAgain) {
  // More than 3 requests at once get "429 Too Many Requests".
  ScriptedServer server = startServer(R"({"routes": [
      {"method": "POST", "path": "/busy",
       "response": {"json": {"data": {"ok": true}}, "delay": 0.05},
       "throttle": {"above": 3, "status": 429,
                    "reason": "Too Many Requests"}}]})");
  JobRunner job;
  job.run({{"url", server.url("/busy")},
           {"method", "POST"},
           {"connPool", 16},
           {"errlist", json::Array{"", "429"}},
           {"data", numbered(40)}});

  EXPECT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;
  std::vector<int> limits = reducedLimits(job.errorLog());
  ASSERT_FALSE(limits.empty()) << job.errorLog();
  EXPECT_EQ(limits.front(), 8);
  EXPECT_LE(limits.back(), 3);
  EXPECT_NE(job.errorLog().find("Activating error:\n429 Too Many Requests\n"),
            std::string::npos);
  json::Value result = job.result();
  const json::Array& slots = result.at("data").as_array();
  ASSERT_EQ(slots.size(), 40u);
  for (const json::Value& slot : slots) {
    EXPECT_EQ(compactJson(slot), R"({"ok":true})");
  }
  Result<test::ServerRecords> records = server.stop();
  ASSERT_TRUE(records);
  EXPECT_LE(records->maxInFlight, 16u);
  // Once the limit is at or below what the service takes, every request it
  // sees is answered: the number of 429s is bounded by the passes before.
  std::size_t answered = 0;
  for (const test::RecordedRequest& request : records->requests) {
    answered += request.status == 200 ? 1 : 0;
  }
  EXPECT_EQ(answered, 40u);
}

TEST(JobRun, ActivatingErrorAtLimitOneBecomesARecord) {
  ScriptedServer server = startServer(R"({"routes": [
      {"path": "/full", "response": {"status": 429,
                                     "reason": "Too Many Requests",
                                     "body": "slow down"}}]})");
  JobRunner job;
  job.run({{"url", server.url("/full")},
           {"method", "POST"},
           {"connPool", 1},
           {"errlist", json::Array{"429"}},
           {"data", numbered(3)}});

  EXPECT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;
  json::Value result = job.result();
  for (const json::Value& slot : result.at("data").as_array()) {
    EXPECT_EQ(slot.at("status").as_string(), "429 Too Many Requests");
    EXPECT_EQ(slot.at("error").as_string(), "slow down");
  }
  EXPECT_TRUE(reducedLimits(job.errorLog()).empty());
}

TEST(JobRun, FailuresThatActivateOnEveryElementStillEnd) {
  // Every element fails to build, and the failure activates: the run must
  // lower the limit to 1 and then give each element its record.
  JobRunner job;
  job.run({{"url", "http://127.0.0.1:9/x"},
           {"method", "PUT"},
           {"connPool", 8},
           {"errlist", json::Array{"Only two"}},
           {"data", numbered(5)}});

  EXPECT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;
  EXPECT_EQ(reducedLimits(job.errorLog()), (std::vector<int>{4, 2, 1}));
  json::Value result = job.result();
  ASSERT_EQ(result.at("data").as_array().size(), 5u);
  for (const json::Value& slot : result.at("data").as_array()) {
    EXPECT_EQ(slot.at("error").as_string(),
              "Only two methods accepted :GET, POST.");
  }
}

TEST(JobRun, UnreachableServiceGivesRecordsWithTheSocketsWords) {
  ScriptedServer server = startServer("{}");
  const std::string refused = server.url("/gone");
  ASSERT_TRUE(server.stop());
  // Each lookup of the host that never resolves runs on a resolver thread of
  // libcurl's, several at once here, which the ThreadSanitizer build watches.
  const std::pair<std::string, std::string> cases[] = {
      {refused, "connection refused"},
      {"http://no-such-host.invalid/x", "no such host"},
  };
  for (const auto& [address, cause] : cases) {
    SCOPED_TRACE(address);
    JobRunner job;
    job.run({{"url", address},
             {"method", "POST"},
             {"connPool", 4},
             {"data", numbered(8)}});

    EXPECT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;
    json::Array slots = job.slots();
    EXPECT_EQ(slots.size(), 8u);
    for (const json::Value& slot : slots) {
      EXPECT_EQ(slot.at("status").as_string(), "");
      EXPECT_EQ(slot.at("error").as_string(),
                "Post \"" + address + "\": " + cause)
          << compactJson(slot);
    }
  }
}

TEST(JobRun, KnownShapesAreReshaped) {
  ScriptedServer server = startServer(R"({"routes": [
      {"path": "/shapes", "responses": [
        {"json": {"data": {"id": 1}}},
        {"status": 422, "json": {"detail": "n is missing"}},
        {"json": {"ErrorType": "Denied", "ErrorItems": [{"Code": 7}]}},
        {"json": {"plain": true}}]}]})");
  JobRunner job;
  job.run({{"url", server.url("/shapes")},
           {"method", "POST"},
           {"connPool", 1},
           {"data", numbered(4)}});

  EXPECT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;
  json::Value result = job.result();
  const json::Array& slots = result.at("data").as_array();
  ASSERT_EQ(slots.size(), 4u);
  EXPECT_EQ(compactJson(slots[0]), R"({"id":1})");
  EXPECT_EQ(slots[1].at("status").as_string(), "422 Unprocessable Entity");
  EXPECT_EQ(slots[1].at("error").as_string(), "n is missing");
  EXPECT_EQ(slots[2].at("error").as_string(), R"(Denied: [{"Code":7}])");
  EXPECT_EQ(compactJson(slots[3]), R"({"plain":true})");
}

TEST(JobRun, OriginalAnswerAloneAndEmptyLists) {
  ScriptedServer server = startServer(R"({"routes": [
      {"path": "/orig", "response": {"json": {"data": {"kept": "whole"}}}}]})");
  {
    JobRunner job;
    job.run({{"url", server.url("/orig")},
             {"method", "POST"},
             {"origResp", true},
             {"data", numbered(2)}});
    EXPECT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;
    EXPECT_EQ(compactJson(job.result()), R"({"data":{"kept":"whole"}})");
  }
  {
    JobRunner job;
    job.run({{"url", server.url("/orig")},
             {"method", "POST"},
             {"origResp", true},
             {"data", json::Array{}}});
    EXPECT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;
    EXPECT_EQ(job.resultText(), "null");
  }
  {
    JobRunner job;
    job.run({{"url", server.url("/orig")},
             {"method", "POST"},
             {"data", json::Array{}}});
    EXPECT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;
    EXPECT_EQ(job.resultText(), "{\n\t\"data\": []\n}");
  }
}

TEST(JobRun, AJobThatCannotStartFailsWithoutAResult) {
  JobRunner job;
  job.runText("{\"data\": [1,]}");

  EXPECT_EQ(job.outcome.exitStatus, 0);
  EXPECT_NE(job.outcome.out.find("invalid JSON string: "), std::string::npos)
      << job.outcome.out;
  EXPECT_NE(job.errorLog().find("invalid JSON string: "), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(job.folder() / "result.json"));
}

}  // namespace
}  // namespace jsonbatch
