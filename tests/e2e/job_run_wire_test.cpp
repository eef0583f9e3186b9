// Whole job runs seen from the wire: what the service receives for a job,
// how the answers HTTP/1.1 allows come back into result.json, and what
// redirects do to a job's requests. The scripted server plays the service.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/value.h"
#include "support/job_runner.h"
#include "support/scripted_server.h"

namespace jsonbatch {
namespace {

using test::compactJson;
using test::JobRunner;
using test::RecordedRequest;
using test::ScriptedServer;
using test::ServerRecords;
using test::slotError;
using Headers = std::vector<std::pair<std::string, std::string>>;

Headers sorted(Headers headers) {
  std::sort(headers.begin(), headers.end());
  return headers;
}

// What the server recorded, or a test failure and nothing.
std::optional<ServerRecords> recordsOf(const ScriptedServer& server) {
  Result<ServerRecords> records = server.records();
  EXPECT_TRUE(records) << (records ? "" : records.error().text);
  if (!records) return std::nullopt;
  return std::move(*records);
}

json::Value oneElement() { return json::Array{json::Object{{"n", 7}}}; }

TEST(JobRunWire, TheServiceReceivesExactlyTheJobsHeaders) {
  Result<ScriptedServer> server =
      ScriptedServer::start({.script = R"({"routes": [
      {"prefix": "/", "response": {"json": {"data": "fine"}}}]})"});
  ASSERT_TRUE(server) << server.error().text;
  const std::string host = "127.0.0.1:" + std::to_string(server->port());
  // Over a megabyte, where libcurl would otherwise ask to continue first.
  const std::string blob(1100 * 1000, 'b');

  struct Case {
    const char* name;
    json::Object job;     // besides url and data
    json::Value element;  // the job's only one
    Headers received;     // besides Host and, for a POST, Content-Length
  };
  const Case cases[] = {
      {"names made canonical, Host and Content-Length the request's own",
       {{"method", "POST"},
        {"headers",
         json::Object{{"x-api-key", "k1"},
                      {"content-type", "application/json; charset=utf-8"},
                      {"x-REQUEST-id", "r-1"},
                      {"HOST", "elsewhere.example"},
                      {"content-length", "3"},
                      {"X-Empty", ""}}}},
       json::Object{{"blob", blob}},
       {{"Accept-Encoding", "gzip"},
        {"X-Api-Key", "k1"},
        {"Content-Type", "application/json; charset=utf-8"},
        {"X-Request-Id", "r-1"},
        {"X-Empty", ""}}},
      {"a POST without a type gets none",
       {{"method", "POST"}},
       json::Object{{"n", 7}},
       {{"Accept-Encoding", "gzip"}}},
      {"Basic credentials",
       {{"method", "GET"},
        {"basicAuth", true},
        {"login", "user"},
        {"password", "p@ss:w0rd"}},
       json::Object{},
       {{"Accept-Encoding", "gzip"},
        {"Authorization", "Basic dXNlcjpwQHNzOncwcmQ="}}},
      {"empty credentials",
       {{"method", "POST"}, {"basicAuth", true}},
       json::Object{{"n", 7}},
       {{"Accept-Encoding", "gzip"}, {"Authorization", "Basic Og=="}}},
      {"the job's own Authorization wins",
       {{"method", "POST"},
        {"basicAuth", true},
        {"login", "user"},
        {"password", "pw"},
        {"headers", json::Object{{"authorization", "Bearer t"}}}},
       json::Object{{"n", 7}},
       {{"Accept-Encoding", "gzip"}, {"Authorization", "Bearer t"}}},
      {"credentials without basicAuth stay home",
       {{"method", "GET"}, {"login", "user"}, {"password", "pw"}},
       json::Object{},
       {{"Accept-Encoding", "gzip"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server->reset());
    json::Object job = c.job;
    job["url"] = server->url("/headers");
    job["data"] = json::Array{c.element};
    JobRunner run;
    run.run(job);
    ASSERT_EQ(run.outcome.exitStatus, 0) << run.outcome.err;
    EXPECT_EQ(compactJson(run.result()), R"({"data":["fine"]})");

    std::optional<ServerRecords> records = recordsOf(*server);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->requests.size(), 1u);
    const RecordedRequest& received = records->requests[0];
    Headers expected = c.received;
    expected.emplace_back("Host", host);
    if (received.method == "POST") {
      const std::string body = compactJson(c.element);
      EXPECT_TRUE(received.body == body)
          << received.body.size() << " bytes, not " << body.size();
      expected.emplace_back("Content-Length", std::to_string(body.size()));
    }
    EXPECT_EQ(sorted(received.headers), sorted(expected));
  }
}

TEST(JobRunWire, TheTargetGoesOutAsWritten) {
  Result<ScriptedServer> server =
      ScriptedServer::start({.script = R"({"routes": [
      {"prefix": "/", "response": {"json": {"data": true}}}]})"});
  ASSERT_TRUE(server) << server.error().text;
  struct Case {
    const char* method;
    const char* target;
  };
  const Case cases[] = {
      {"GET", "/a/../b"},
      {"GET", "/a/./b/..//c?x=1"},
      {"POST", "/a/../b"},
      {"POST", "/%7Eme/./x/..?q=../z&r=%20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    ASSERT_TRUE(server->reset());
    JobRunner run;
    run.run({{"url", server->url(c.target)},
             {"method", c.method},
             {"data", json::Array{json::Object{}}}});
    ASSERT_EQ(run.outcome.exitStatus, 0) << run.outcome.err;
    EXPECT_EQ(compactJson(run.result()), R"({"data":[true]})");
    std::optional<ServerRecords> records = recordsOf(*server);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->requests.size(), 1u);
    EXPECT_EQ(records->requests[0].target, c.target);
  }
}

// One element per scripted answer, sent one at a time so that each meets its
// own: what HTTP/1.1 allows a service to send back, and how each lands in
// its slot.
TEST(JobRunWire, EachAnswerLandsInItsSlot) {
  Result<ScriptedServer> server =
      ScriptedServer::start({.script = R"({"routes": [
      {"path": "/answers", "responses": [
        {"status": 503, "reason": "Busy Now", "body": "try later"},
        {"status": 500, "reason": ""},
        {"status": 422, "reason": "Not Like This",
         "json": {"detail": "n is odd"}},
        {"chunked": true, "chunk_size": 5, "chunk_delay": 0.01,
         "json": {"data": [1, 2, 3]}},
        {"chunked": true, "gzip": true, "chunk_size": 8,
         "json": {"data": {"both": "framings"}}},
        {"body": "{\"data\": \"cut short\"}", "reset_after_bytes": 6},
        {"body": "{\"data\": 1}", "close": true,
         "headers": {"Content-Length": "40"}},
        {"headers": {"Transfer-Encoding": "chunked"},
         "body": "4\r\n{\"da\r\n", "close_delimited": true},
        {"body": "<html>busy</html>"},
        {"reason": "Fine Thanks", "body": ""}
      ]}]})"});
  ASSERT_TRUE(server) << server.error().text;
  const std::string url = server->url("/answers");
  const std::string failurePrefix = "Post \"" + url + "\": ";

  JobRunner run;
  json::Array elements;
  for (int n = 0; n < 10; ++n) elements.push_back(json::Object{{"n", n}});
  run.run(
      {{"url", url}, {"method", "POST"}, {"connPool", 1}, {"data", elements}});
  ASSERT_EQ(run.outcome.exitStatus, 0) << run.outcome.err;
  json::Array slots = run.slots();
  ASSERT_EQ(slots.size(), 10u);

  struct Expected {
    const char* name;
    std::string status;  // the record's; empty with `value` set
    std::string error;   // exact, or the start when `errorPrefix`
    bool errorPrefix = false;
    const char* value = nullptr;  // the answer, as compact JSON
  };
  const Expected expected[] = {
      {"custom reason", "503 Busy Now", "try later"},
      {"empty reason", "500 ", ""},
      {"reason kept in a reshaped record", "422 Not Like This", "n is odd"},
      {"chunked", "", "", false, "[1,2,3]"},
      {"chunked and gzip", "", "", false, R"({"both":"framings"})"},
      {"reset mid-body", "", failurePrefix + "connection reset by peer"},
      {"shorter than its length", "", failurePrefix + "unexpected EOF"},
      {"chunks end without the last", "", failurePrefix + "unexpected EOF"},
      {"not JSON", "200 OK", "invalid JSON string: ", true},
      {"empty, with its own reason", "200 Fine Thanks",
       "invalid JSON string: ", true},
  };
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const Expected& e = expected[i];
    SCOPED_TRACE(e.name);
    if (e.value != nullptr) {
      EXPECT_EQ(compactJson(slots[i]), e.value);
      continue;
    }
    test::SlotError record = slotError(slots[i]);
    ASSERT_TRUE(record.isRecord) << compactJson(slots[i]);
    EXPECT_EQ(record.status, e.status);
    if (e.errorPrefix) {
      EXPECT_TRUE(record.error.starts_with(e.error)) << record.error;
      EXPECT_GT(record.error.size(), e.error.size()) << "no reason given";
    } else {
      EXPECT_EQ(record.error, e.error);
    }
  }

  // Every element went out once: none was sent again behind the job's back.
  std::optional<ServerRecords> records = recordsOf(*server);
  ASSERT_TRUE(records);
  EXPECT_EQ(records->totalRequests, 10u);
}

TEST(JobRunWire, GzipIsAskedForAndUnpackedUnlessTheJobSpeaksForItself) {
  Result<ScriptedServer> server =
      ScriptedServer::start({.script = R"({"routes": [
      {"prefix": "/", "response": {"gzip": true,
                                   "json": {"data": {"packed": "yes"}}}}]})"});
  ASSERT_TRUE(server) << server.error().text;
  struct Case {
    const char* name;
    json::Object headers;
    const char* sent;  // the Accept-Encoding the service sees
    bool unpacked;
  };
  const Case cases[] = {
      {"asked for by the program", {}, "gzip", true},
      {"asked for by the job", {{"accept-encoding", "gzip"}}, "gzip", false},
      {"refused by the job",
       {{"Accept-Encoding", "identity"}},
       "identity",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server->reset());
    JobRunner run;
    run.run({{"url", server->url("/packed")},
             {"method", "POST"},
             {"headers", c.headers},
             {"data", oneElement()}});
    ASSERT_EQ(run.outcome.exitStatus, 0) << run.outcome.err;
    json::Array slots = run.slots();
    ASSERT_EQ(slots.size(), 1u);
    if (c.unpacked) {
      EXPECT_EQ(compactJson(slots[0]), R"({"packed":"yes"})");
    } else {
      // The job took the encoding on itself, so the answer stays as sent,
      // and packed bytes are no JSON.
      test::SlotError record = slotError(slots[0]);
      EXPECT_TRUE(record.error.starts_with("invalid JSON string: "))
          << compactJson(slots[0]);
    }
    std::optional<ServerRecords> records = recordsOf(*server);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->requests.size(), 1u);
    Headers encodings;
    for (const auto& [name, value] : records->requests[0].headers) {
      if (name == "Accept-Encoding") encodings.emplace_back(name, value);
    }
    EXPECT_EQ(encodings, (Headers{{"Accept-Encoding", c.sent}}));
  }
}

TEST(JobRunWire, RedirectsKeepThePostOnlyWhereHttpSaysSo) {
  Result<ScriptedServer> server =
      ScriptedServer::start({.script = R"({"routes": [
      {"path": "/301", "redirect_chain": {"hops": 1, "status": 301, "to": "/end"}},
      {"path": "/302", "redirect_chain": {"hops": 1, "status": 302, "to": "/end"}},
      {"path": "/303", "redirect_chain": {"hops": 1, "status": 303, "to": "/end"}},
      {"path": "/307", "redirect_chain": {"hops": 1, "status": 307, "to": "/end"}},
      {"path": "/308", "redirect_chain": {"hops": 1, "status": 308, "to": "/end"}},
      {"path": "/end", "response": {"json": {"data": {"arrived": true}}}}]})"});
  ASSERT_TRUE(server) << server.error().text;
  struct Case {
    const char* path;
    bool postKept;
  };
  const Case cases[] = {
      {"/301", false}, {"/302", false}, {"/303", false},
      {"/307", true},  {"/308", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(server->reset());
    JobRunner run;
    run.run({{"url", server->url(c.path)},
             {"method", "POST"},
             {"headers", json::Object{{"content-type", "application/json"},
                                      {"x-kept", "yes"}}},
             {"data", oneElement()}});
    ASSERT_EQ(run.outcome.exitStatus, 0) << run.outcome.err;
    EXPECT_EQ(compactJson(run.result()), R"({"data":[{"arrived":true}]})");

    std::optional<ServerRecords> records = recordsOf(*server);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->requests.size(), 2u);
    const RecordedRequest& first = records->requests[0];
    const RecordedRequest& after = records->requests[1];
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.body, R"({"n":7})");
    EXPECT_EQ(after.target, "/end");
    EXPECT_EQ(after.header("X-Kept"), "yes");
    if (c.postKept) {
      EXPECT_EQ(after.method, "POST");
      EXPECT_EQ(after.body, R"({"n":7})");
      EXPECT_EQ(after.header("Content-Type"), "application/json");
      EXPECT_EQ(after.header("Content-Length"), "7");
    } else {
      EXPECT_EQ(after.method, "GET");
      EXPECT_EQ(after.body, "");
      EXPECT_EQ(after.header("Content-Type"), std::nullopt);
      EXPECT_EQ(after.header("Content-Length"), std::nullopt);
    }
  }
}

TEST(JobRunWire, TheTenthRedirectEndsInARecord) {
  Result<ScriptedServer> server =
      ScriptedServer::start({.script = R"({"routes": [
      {"path": "/nine", "redirect_chain": {"hops": 9, "status": 308, "to": "/end"}},
      {"path": "/ten", "redirect_chain": {"hops": 10, "status": 307, "to": "/end"}},
      {"path": "/end", "response": {"json": {"data": "arrived"}}}]})"});
  ASSERT_TRUE(server) << server.error().text;

  {
    JobRunner run;
    run.run({{"url", server->url("/nine")},
             {"method", "POST"},
             {"data", oneElement()}});
    ASSERT_EQ(run.outcome.exitStatus, 0) << run.outcome.err;
    EXPECT_EQ(compactJson(run.result()), R"({"data":["arrived"]})");
  }

  ASSERT_TRUE(server->reset());
  JobRunner run;
  run.run({{"url", server->url("/ten")},
           {"method", "POST"},
           {"data", oneElement()}});
  ASSERT_EQ(run.outcome.exitStatus, 0) << run.outcome.err;
  json::Array slots = run.slots();
  ASSERT_EQ(slots.size(), 1u);
  test::SlotError record = slotError(slots[0]);
  ASSERT_TRUE(record.isRecord) << compactJson(slots[0]);
  EXPECT_EQ(record.status, "307 Temporary Redirect");
  EXPECT_TRUE(record.error.ends_with("stopped after 10 redirects"))
      << record.error;
  // The address named is the one whose answer was the tenth redirect.
  EXPECT_EQ(record.error, "Post \"" + server->url("/ten/9") +
                              "\": stopped after 10 redirects");

  std::optional<ServerRecords> records = recordsOf(*server);
  ASSERT_TRUE(records);
  EXPECT_EQ(records->totalRequests, 10u);
  for (const RecordedRequest& request : records->requests) {
    EXPECT_EQ(request.method, "POST") << request.target;
  }
}

// The engine keeps credentials for the first host by name: 127.0.0.1 and
// localhost are two hosts to it, even though they reach the same machine.
TEST(JobRunWire, AuthorizationStaysWithTheFirstHost) {
  Result<ScriptedServer> other =
      ScriptedServer::start({.script = R"({"routes": [
      {"prefix": "/", "response": {"json": {"data": "other"}}}]})"});
  ASSERT_TRUE(other) << other.error().text;
  const std::string elsewhere =
      "http://localhost:" + std::to_string(other->port()) + "/landed";
  Result<ScriptedServer> first =
      ScriptedServer::start({.script = R"({"routes": [
      {"path": "/away", "response": {"status": 307, "redirect": ")" +
                                       elsewhere + R"("}},
      {"path": "/near", "redirect_chain": {"hops": 1, "status": 307,
                                           "to": "/here"}},
      {"prefix": "/", "response": {"json": {"data": "same"}}}]})"});
  ASSERT_TRUE(first) << first.error().text;

  struct Case {
    const char* name;
    const char* path;
    json::Object job;  // the credentials
    const char* authorization;
    bool sameHost;
  };
  const Case cases[] = {
      {"Basic, to another host",
       "/away",
       {{"basicAuth", true}, {"login", "user"}, {"password", "pw"}},
       "Basic dXNlcjpwdw==",
       false},
      {"the job's own, to another host",
       "/away",
       {{"headers", json::Object{{"Authorization", "Bearer t"}}}},
       "Bearer t",
       false},
      {"Basic, on the same host",
       "/near",
       {{"basicAuth", true}, {"login", "user"}, {"password", "pw"}},
       "Basic dXNlcjpwdw==",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(first->reset());
    ASSERT_TRUE(other->reset());
    json::Object job = c.job;
    job["url"] = first->url(c.path);
    job["method"] = "POST";
    job["data"] = oneElement();
    JobRunner run;
    run.run(job);
    ASSERT_EQ(run.outcome.exitStatus, 0) << run.outcome.err;
    EXPECT_EQ(compactJson(run.result()),
              c.sameHost ? R"({"data":["same"]})" : R"({"data":["other"]})");

    std::optional<ServerRecords> atFirst = recordsOf(*first);
    std::optional<ServerRecords> atOther = recordsOf(*other);
    ASSERT_TRUE(atFirst && atOther);
    ASSERT_EQ(atFirst->requests.size(), c.sameHost ? 2u : 1u);
    ASSERT_EQ(atOther->requests.size(), c.sameHost ? 0u : 1u);
    EXPECT_EQ(atFirst->requests[0].header("Authorization"), c.authorization);
    const RecordedRequest& landed =
        c.sameHost ? atFirst->requests[1] : atOther->requests[0];
    // The POST went on with its body; only the credentials stayed behind.
    EXPECT_EQ(landed.body, R"({"n":7})");
    if (c.sameHost) {
      EXPECT_EQ(landed.header("Authorization"), c.authorization);
    } else {
      EXPECT_EQ(landed.header("Authorization"), std::nullopt);
    }
  }
}

}  // namespace
}  // namespace jsonbatch
