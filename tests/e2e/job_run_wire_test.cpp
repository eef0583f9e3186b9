// Whole job runs seen from the wire: what the service receives for a job,
// how every kind of answer comes back into result.json, with and without
// "origResp", and what redirects do to a job's requests. The scripted server
// plays the service.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/value.h"
#include "support/job_runner.h"
#include "support/json_same.h"
#include "support/scripted_server.h"
#include "support/skip_under_wine.h"
#include "version.h"

namespace jsonbatch {
namespace {

using test::compactJson;
using test::ErrorRecord;
using test::Headers;
using test::jobAt;
using test::JobRunner;
using test::RecordedRequest;
using test::ScriptedServer;
using test::ServerRecords;
using test::sorted;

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
      {"prefix": "/", "response": {"json": {"fine": true}}}]})"});
  ASSERT_TRUE(server) << server.error().text;
  const std::string host = "127.0.0.1:" + std::to_string(server->port());
  // Over a megabyte, where libcurl would otherwise ask to continue first.
  const std::string blob(1100 * 1000, 'b');
  const std::pair<std::string, std::string> agent = {
      "User-Agent", std::string("jsonbatch/") + kVersion};
  const std::pair<std::string, std::string> gzip = {"Accept-Encoding", "gzip"};
  const std::pair<std::string, std::string> noCredentials = {"Authorization",
                                                             "Basic Og=="};

  struct Case {
    const char* name;
    json::Object job;     // besides the address and the data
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
       {agent,
        gzip,
        noCredentials,
        {"X-Api-Key", "k1"},
        {"Content-Type", "application/json; charset=utf-8"},
        {"X-Request-Id", "r-1"},
        {"X-Empty", ""}}},
      {"a POST without a type gets none, empty credentials all the same",
       {{"method", "POST"}},
       json::Object{{"n", 7}},
       {agent, gzip, noCredentials}},
      {"Basic credentials",
       {{"method", "GET"}, {"login", "user"}, {"password", "p@ss:w0rd"}},
       json::Object{},
       {agent, gzip, {"Authorization", "Basic dXNlcjpwQHNzOncwcmQ="}}},
      {"the job's own authorization, in any letter case, wins",
       {{"method", "POST"},
        {"login", "user"},
        {"password", "pw"},
        {"headers", json::Object{{"AUTHORIZATION", "Bearer t"}}}},
       json::Object{{"n", 7}},
       {agent, gzip, {"Authorization", "Bearer t"}}},
      {"the job's own User-Agent",
       {{"method", "POST"}, {"headers", json::Object{{"user-agent", "me/2"}}}},
       json::Object{{"n", 7}},
       {{"User-Agent", "me/2"}, gzip, noCredentials}},
      {"an empty User-Agent sends none",
       {{"method", "GET"}, {"headers", json::Object{{"User-Agent", ""}}}},
       json::Object{},
       {gzip, noCredentials}},
      {"names that differ in letter case are one header",
       {{"method", "GET"},
        {"headers", json::Object{{"x-twice", "same"}, {"X-TWICE", "same"}}}},
       json::Object{},
       {agent, gzip, noCredentials, {"X-Twice", "same"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server->reset());
    json::Object members = c.job;
    members["data"] = json::Array{c.element};
    JobRunner run;
    run.run(jobAt(*server, "/headers", members));
    ASSERT_EQ(run.outcome.exitStatus, 0) << run.outcome.err;
    EXPECT_EQ(compactJson(run.result()),
              R"({"data":[{"fine":true,"index":0}]})");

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
      {"prefix": "/", "response": {"json": {"data": {"got": true}}}}]})"});
  ASSERT_TRUE(server) << server.error().text;
  struct Case {
    const char* method;
    const char* baseUrl;  // after the host and port
    const char* url;
  };
  // "base_Url" and "url" are joined as they stand, with nothing between.
  const Case cases[] = {
      {"POST", "", ""},
      {"GET", "", "/a/../b"},
      {"GET", "/a/.", "/b/..//c?x=1"},
      {"POST", "/a/..", "/b"},
      {"POST", "/%7Eme", "/./x/..?q=../z&r=%20"},
  };
  for (const Case& c : cases) {
    // An address without a path asks for "/".
    std::string target = std::string(c.baseUrl) + c.url;
    if (target.empty()) target = "/";
    SCOPED_TRACE(std::string(c.method) + " " + target);
    ASSERT_TRUE(server->reset());
    JobRunner run;
    run.run(
        jobAt("127.0.0.1:" + std::to_string(server->port()) + c.baseUrl, c.url,
              {{"method", c.method}, {"data", json::Array{json::Object{}}}}));
    ASSERT_EQ(run.outcome.exitStatus, 0) << run.outcome.err;
    EXPECT_EQ(compactJson(run.result()),
              R"({"data":[{"got":true,"index":0}]})");
    std::optional<ServerRecords> records = recordsOf(*server);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->requests.size(), 1u);
    EXPECT_EQ(records->requests[0].target, target);
  }
}

// Bytes of a job file's string that are not UTF-8, and an escaped lone
// surrogate, reach the service as U+FFFD, one for each byte, written as
// its three bytes EF BF BD: in a POST's body, and form-encoded in a GET's
// query; names and values alike.
TEST(JobRunWire, InvalidUtf8InAnElementIsSentAsReplacementCharacters) {
  Result<ScriptedServer> server =
      ScriptedServer::start({.script = R"({"routes": [
      {"prefix": "/", "response": {"json": {"fine": true}}}]})"});
  ASSERT_TRUE(server) << server.error().text;
  const std::string address = R"({"ssl": false, "base_Url": "127.0.0.1:)" +
                              std::to_string(server->port()) +
                              R"(", "url": "/x", "method": ")";
  const struct {
    const char* method;
    std::string element;  // as the job file has it
    std::string target;
    std::string body;
  } cases[] = {
      {"POST", "{\"s\": \"a\xFF\xC3(b\", \"\xE2\x82\": \"\\ud800\"}", "/x",
       "{\"s\":\"a\xEF\xBF\xBD\xEF\xBF\xBD(b\",\"\xEF\xBF\xBD\xEF\xBF\xBD\":"
       "\"\xEF\xBF\xBD\"}"},
      {"GET", "{\"s\": \"a\xFF\", \"t\xC0\": \"\\udfff\"}",
       "/x?s=a%EF%BF%BD&t%EF%BF%BD=%EF%BF%BD", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    ASSERT_TRUE(server->reset());
    JobRunner run;
    run.runText(address + c.method + "\", \"data\": [" + c.element + "]}");
    ASSERT_EQ(run.outcome.exitStatus, 0) << run.outcome.err;
    EXPECT_EQ(run.outcome.out, "");
    std::optional<ServerRecords> records = recordsOf(*server);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->requests.size(), 1u);
    EXPECT_EQ(records->requests[0].target, c.target);
    EXPECT_EQ(records->requests[0].body, c.body);
  }
}

// What a slot should hold. Texts may name "{index}" (the element's
// position), "{url}" (the job's request address) and "{origin}" (the
// scripted server's "http://127.0.0.1:PORT").
struct Expected {
  enum class Kind { answer, record, recordOfTheDecoder, asWithout };
  Kind kind = Kind::asWithout;
  std::string answer;  // JSON text
  std::int64_t status = 0;
  std::string statusString;
  std::string reason;
};

Expected answer(std::string text) {
  return {Expected::Kind::answer, std::move(text), 0, "", ""};
}
Expected record(std::int64_t status, std::string statusString,
                std::string reason) {
  return {Expected::Kind::record, "", status, std::move(statusString),
          std::move(reason)};
}
// The decoder's own words are the reason; only that there are some counts.
Expected decoderRecord(std::int64_t status, std::string statusString) {
  return {Expected::Kind::recordOfTheDecoder, "", status,
          std::move(statusString), ""};
}
// With origResp: what the slot holds without it.
const Expected kSame{};

struct Row {
  const char* name;
  const char* response;  // one scripted response
  Expected without;      // origResp not set
  Expected with;         // origResp set
};

// One row per kind of answer the worker tells apart: bodies, lists,
// objects, statuses, encodings, redirects and failed exchanges.
const Row kRows[] = {
    {"empty body", R"({"body": ""})", record(0, "", "Body response is empty"),
     kSame},
    {"204 without a body", R"({"status": 204})",
     record(0, "", "Body response is empty"), kSame},
    {"white space only", R"({"body": " \n "})", decoderRecord(200, "200 OK"),
     kSame},
    {"not JSON", R"({"status": 201, "body": "<html>busy</html>"})",
     decoderRecord(201, "201 Created"), kSame},
    {"a JSON text", R"({"json": "done"})", decoderRecord(200, "200 OK"), kSame},
    {"a JSON number", R"({"json": 5})", decoderRecord(200, "200 OK"), kSame},
    {"an empty list, with the service's own reason",
     R"({"reason": "All Fine", "json": []})",
     record(200, "200 All Fine", "Result is empty"), answer("[]")},
    {"null", R"({"body": "null"})", record(200, "200 OK", "Result is empty"),
     answer("null")},
    {"an empty list with a failing status", R"({"status": 503, "json": []})",
     record(503, "503 Service Unavailable", "Result is empty"), answer("[]")},
    {"an empty list with an empty reason",
     R"({"status": 500, "reason": "", "json": []})",
     record(500, "500 ", "Result is empty"), answer("[]")},
    {"a list of one object, its index replaced",
     R"({"json": [{"a": 1, "index": "theirs"}]})",
     answer(R"({"a": 1, "index": {index}})"),
     answer(R"([{"a": 1, "index": "theirs"}])")},
    {"a list of two objects", R"({"json": [{"a": 1}, {"b": 2}]})",
     answer(R"({"data": [{"a": 1}, {"b": 2}], "index": {index}})"),
     answer(R"([{"a": 1}, {"b": 2}])")},
    {"a list of an object and null", R"({"json": [{"a": 1}, null]})",
     answer(R"({"data": [{"a": 1}, null], "index": {index}})"),
     answer(R"([{"a": 1}, null])")},
    {"a list of non-objects", R"({"json": [1, "a"]})",
     decoderRecord(200, "200 OK"), kSame},
    {"a list of an object and a number", R"({"json": [{"a": 1}, 2]})",
     decoderRecord(200, "200 OK"), kSame},
    {"an object", R"({"json": {"b": true, "index": 99}})",
     answer(R"({"b": true, "index": {index}})"), kSame},
    {"an object in a data envelope",
     R"({"json": {"data": {"id": 1}, "extra": "e"}})",
     answer(R"({"extra": "e", "id": 1, "index": {index}})"),
     answer(R"({"data": {"extra": "e", "id": 1, "index": {index}},
                "extra": "e", "index": {index}})")},
    {"an object with ErrorType and ErrorItems",
     R"({"json": {"ErrorType": null,
                  "ErrorItems": [{"ErrorMessage": "n is locked"}]}})",
     record(200, "200 OK", "n is locked"), answer(R"({"ErrorType": null,
                "ErrorItems": [{"ErrorMessage": "n is locked"}],
                "index": {index}})")},
    {"404 with a detail", R"({"status": 404, "json": {"detail": "n is gone"}})",
     record(404, "404 Not Found", "Result is empty"),
     answer(R"({"detail": "n is gone", "index": {index}})")},
    {"400 with a detail",
     R"({"status": 400, "reason": "Not Like This",
         "json": {"detail": "n is odd"}})",
     record(400, "400 Not Like This", "n is odd"),
     answer(R"({"detail": "n is odd", "index": {index}})")},
    {"500 with an object", R"({"status": 500, "json": {"a": 1}})",
     answer(R"({"a": 1, "index": {index}})"), kSame},
    {"404 with an object", R"({"status": 404, "json": {"a": 1}})",
     answer(R"({"a": 1, "index": {index}})"), kSame},
    {"429 with a list of one", R"({"status": 429, "json": [{"a": 1}]})",
     answer(R"({"a": 1, "index": {index}})"), answer(R"([{"a": 1}])")},
    {"gzip", R"({"gzip": true, "json": {"packed": true}})",
     answer(R"({"index": {index}, "packed": true})"), kSame},
    {"gzip in chunks",
     R"({"gzip": true, "chunked": true, "chunk_size": 8,
         "json": [{"a": "both framings"}]})",
     answer(R"({"a": "both framings", "index": {index}})"),
     answer(R"([{"a": "both framings"}])")},
    {"a 302 that turns the POST into a GET",
     R"({"status": 302, "redirect": "/end"})",
     answer(R"({"arrived": "GET", "index": {index}})"), kSame},
    {"nine redirects", R"({"status": 308, "redirect": "/nine"})",
     answer(R"({"arrived": "POST", "index": {index}})"), kSame},
    // The path after redirects, its escapes decoded, names where an
    // "error_message" came from.
    {"an error_message after a redirect",
     R"({"status": 307, "redirect": "/final%20stop?q=1"})",
     answer(R"({"error": {"status": 200, "statusString": "200 OK",
                          "reason": "check n", "url": "/final stop",
                          "json": "[{\"annotation\":\"check n\"}]"},
                "id": 1, "index": {index}})"),
     answer(R"({"data": {"error": {"status": 200, "statusString": "200 OK",
                                   "reason": "check n", "url": "/final stop",
                                   "json": "[{\"annotation\":\"check n\"}]"},
                         "id": 1, "index": {index}},
                "error_message": [{"annotation": "check n"}],
                "index": {index}})")},
    // The tenth response is a redirect again: it and its Location make the
    // record.
    {"ten redirects, the last to an absolute Location",
     R"({"status": 307, "redirect": "/ten-absolute"})",
     record(307, "307 Temporary Redirect",
            "Post \"{origin}/end\": stopped after 10 redirects"),
     kSame},
    {"ten redirects, the last to a relative Location",
     R"({"status": 307, "redirect": "/ten-relative"})",
     record(307, "307 Temporary Redirect",
            "Post \"/end\": stopped after 10 redirects"),
     kSame},
    {"reset amid the body",
     R"({"body": "{\"a\": \"cut short\"}", "reset_after_bytes": 6})",
     record(0, "", "Post \"{url}\": connection reset by peer"), kSame},
    {"shorter than its length",
     R"({"body": "{\"a\": 1}", "close": true,
         "headers": {"Content-Length": "40"}})",
     record(0, "", "Post \"{url}\": unexpected EOF"), kSame},
};

// Routes the rows' redirects lead to.
constexpr const char* kRedirectRoutes = R"([
    {"path": "/end", "method": "GET",
     "response": {"json": {"arrived": "GET"}}},
    {"path": "/end", "method": "POST",
     "response": {"json": {"arrived": "POST"}}},
    {"path": "/nine", "redirect_chain": {"hops": 8, "status": 308,
                                         "to": "/end"}},
    {"path": "/final%20stop",
     "response": {"json": {"data": {"id": 1},
                           "error_message": [{"annotation": "check n"}]}}},
    {"path": "/ten-absolute", "redirect_chain": {"hops": 9, "status": 307,
                                                 "to": "{origin}/end"}},
    {"path": "/ten-relative", "redirect_chain": {"hops": 9, "status": 307,
                                                 "to": "/end"}}])";

// Checks one slot against what it should hold; `element` is what was sent.
void expectSlot(const json::Value& slot, const Expected& expected,
                std::size_t index, const std::string& url,
                const std::string& origin, const json::Value& element) {
  auto fill = [&](const std::string& text) {
    return test::fillIn(text, {{"{index}", std::to_string(index)},
                               {"{url}", url},
                               {"{origin}", origin}});
  };
  if (expected.kind == Expected::Kind::answer) {
    EXPECT_EQ(
        test::jsonDifference(slot, test::parseJson(fill(expected.answer))), "")
        << compactJson(slot);
    return;
  }
  std::optional<ErrorRecord> record = test::errorRecord(slot);
  ASSERT_TRUE(record) << compactJson(slot);
  EXPECT_EQ(record->index, static_cast<std::int64_t>(index));
  EXPECT_EQ(record->status, expected.status);
  EXPECT_EQ(record->statusString, expected.statusString);
  if (expected.kind == Expected::Kind::record) {
    EXPECT_EQ(record->reason, fill(expected.reason));
  } else {
    EXPECT_NE(record->reason, "");
  }
  EXPECT_EQ(record->url, url);
  EXPECT_EQ(test::jsonDifference(record->json, element), "")
      << compactJson(record->json);
}

// Every row's answer, once for each element of one job in turn, and once
// as the first answer of a job with "origResp", whose result is that slot
// alone.
TEST(JobRunWire, EachKindOfAnswerLandsInItsSlot) {
  SKIP_UNDER_WINE(
      "wine's sockets report a reset amid a body as its end: \"unexpected "
      "EOF\" where Windows and Linux say \"connection reset by peer\"");
  json::Array inTurn;
  json::Array routes = test::parseJson(kRedirectRoutes).as_array();
  for (std::size_t k = 0; k < std::size(kRows); ++k) {
    json::Value response = test::parseJson(kRows[k].response);
    inTurn.push_back(response);
    routes.push_back(json::Object{{"path", "/row/" + std::to_string(k)},
                                  {"response", response}});
  }
  routes.push_back(json::Object{
      {"method", "POST"}, {"path", "/rows"}, {"responses", std::move(inTurn)}});
  Result<ScriptedServer> server = ScriptedServer::start(
      {.script = compactJson(json::Object{{"routes", std::move(routes)}})});
  ASSERT_TRUE(server) << server.error().text;
  const std::string origin = server->url("");

  json::Array elements;
  for (std::size_t k = 0; k < std::size(kRows); ++k) {
    elements.push_back(json::Object{{"row", static_cast<double>(k)}});
  }
  {
    SCOPED_TRACE("without origResp");
    // One at a time, so that element k meets row k.
    JobRunner run;
    run.run(jobAt(*server, "/rows",
                  {{"method", "POST"}, {"connPool", 1}, {"data", elements}}));
    ASSERT_EQ(run.outcome.exitStatus, 0) << run.outcome.err;
    json::Array slots = run.slots();
    ASSERT_EQ(slots.size(), std::size(kRows));
    for (std::size_t k = 0; k < slots.size(); ++k) {
      SCOPED_TRACE(kRows[k].name);
      expectSlot(slots[k], kRows[k].without, k, server->url("/rows"), origin,
                 elements[k]);
    }
    EXPECT_EQ(run.errorLog(), "");
    // Each element reached the job's address once, in order.
    std::optional<ServerRecords> records = recordsOf(*server);
    ASSERT_TRUE(records);
    json::Array arrived;
    for (const RecordedRequest& request : records->requests) {
      if (request.target == "/rows")
        arrived.push_back(test::parseJson(request.body));
    }
    EXPECT_EQ(compactJson(arrived), compactJson(elements));
  }
  for (std::size_t k = 0; k < std::size(kRows); ++k) {
    SCOPED_TRACE(std::string("with origResp: ") + kRows[k].name);
    const std::string path = "/row/" + std::to_string(k);
    JobRunner run;
    run.run(jobAt(*server, path,
                  {{"method", "POST"},
                   {"origResp", true},
                   {"data", json::Array{elements[k]}}}));
    ASSERT_EQ(run.outcome.exitStatus, 0) << run.outcome.err;
    const Expected& expected = kRows[k].with.kind == Expected::Kind::asWithout
                                   ? kRows[k].without
                                   : kRows[k].with;
    expectSlot(run.result(), expected, 0, server->url(path), origin,
               elements[k]);
  }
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
      {"a range asked for by the job", {{"Range", "bytes=0-"}}, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server->reset());
    JobRunner run;
    run.run(jobAt(
        *server, "/packed",
        {{"method", "POST"}, {"headers", c.headers}, {"data", oneElement()}}));
    ASSERT_EQ(run.outcome.exitStatus, 0) << run.outcome.err;
    json::Array slots = run.slots();
    ASSERT_EQ(slots.size(), 1u);
    if (c.unpacked) {
      EXPECT_EQ(compactJson(slots[0]), R"({"index":0,"packed":"yes"})");
    } else {
      // The job took the encoding on itself, so the answer stays as sent,
      // and packed bytes are no JSON.
      std::optional<ErrorRecord> record = test::errorRecord(slots[0]);
      ASSERT_TRUE(record) << compactJson(slots[0]);
      EXPECT_EQ(record->statusString, "200 OK");
      EXPECT_NE(record->reason, "");
    }
    std::optional<ServerRecords> records = recordsOf(*server);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->requests.size(), 1u);
    Headers encodings;
    for (const auto& [name, value] : records->requests[0].headers) {
      if (name == "Accept-Encoding") encodings.emplace_back(name, value);
    }
    Headers expected;
    if (c.sent != nullptr) expected.emplace_back("Accept-Encoding", c.sent);
    EXPECT_EQ(encodings, expected);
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
    run.run(
        jobAt(*server, c.path,
              {{"method", "POST"},
               {"headers", json::Object{{"content-type", "application/json"},
                                        {"x-kept", "yes"}}},
               {"data", oneElement()}}));
    ASSERT_EQ(run.outcome.exitStatus, 0) << run.outcome.err;
    EXPECT_EQ(compactJson(run.result()),
              R"({"data":[{"arrived":true,"index":0}]})");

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

// A POST is sent once. The service answers the first POST on a connection
// and drops the connection as the next one arrives on it, before a byte of
// answer: the service may have acted on it, so it must not go again, and
// its slot holds the failure.
TEST(JobRunWire, APostIsSentOnceWhenAKeptConnectionDrops) {
  Result<ScriptedServer> server =
      ScriptedServer::start({.script = R"({"routes": [
      {"method": "POST", "path": "/order", "responses": [
        {"json": {"placed": 1}},
        {"reset_before_headers": true},
        {"json": {"placed": 3}}]}]})"});
  ASSERT_TRUE(server) << server.error().text;
  JobRunner run;
  const json::Array elements = {json::Object{{"order", 1}},
                                json::Object{{"order", 2}},
                                json::Object{{"order", 3}}};
  run.run(jobAt(*server, "/order",
                {{"method", "POST"}, {"connPool", 1}, {"data", elements}}));
  ASSERT_EQ(run.outcome.exitStatus, 0) << run.outcome.err;
  json::Array slots = run.slots();
  ASSERT_EQ(slots.size(), 3u);
  EXPECT_EQ(compactJson(slots[0]), R"({"index":0,"placed":1})");
  EXPECT_EQ(
      test::recordDifference(
          slots[1], {.index = 1,
                     .status = 0,
                     .statusString = "",
                     .reason = "Post \"" + server->url("/order") + "\": EOF",
                     .url = server->url("/order"),
                     .json = elements[1]}),
      "");
  EXPECT_EQ(compactJson(slots[2]), R"({"index":2,"placed":3})");

  std::optional<ServerRecords> records = recordsOf(*server);
  ASSERT_TRUE(records);
  std::vector<std::string> bodies;
  for (const RecordedRequest& request : records->requests) {
    bodies.push_back(request.body);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{
                        R"({"order":1})", R"({"order":2})", R"({"order":3})"}));
  // The second went on the connection the first had kept.
  ASSERT_EQ(records->requests.size(), 3u);
  EXPECT_EQ(records->requests[1].connection, records->requests[0].connection);
}

// The engine keeps credentials for the first host by name: 127.0.0.1 and
// localhost are two hosts to it, even though they reach the same machine.
TEST(JobRunWire, AuthorizationStaysWithTheFirstHost) {
  Result<ScriptedServer> other =
      ScriptedServer::start({.script = R"({"routes": [
      {"prefix": "/", "response": {"json": {"host": "other"}}}]})"});
  ASSERT_TRUE(other) << other.error().text;
  const std::string elsewhere =
      "http://localhost:" + std::to_string(other->port()) + "/landed";
  Result<ScriptedServer> first =
      ScriptedServer::start({.script = R"({"routes": [
      {"path": "/away", "response": {"status": 307, "redirect": ")" +
                                       elsewhere + R"("}},
      {"path": "/near", "redirect_chain": {"hops": 1, "status": 307,
                                           "to": "/here"}},
      {"prefix": "/", "response": {"json": {"host": "same"}}}]})"});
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
       {{"login", "user"}, {"password", "pw"}},
       "Basic dXNlcjpwdw==",
       false},
      {"the job's own, to another host",
       "/away",
       {{"headers", json::Object{{"Authorization", "Bearer t"}}}},
       "Bearer t",
       false},
      {"Basic, on the same host",
       "/near",
       {{"login", "user"}, {"password", "pw"}},
       "Basic dXNlcjpwdw==",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(first->reset());
    ASSERT_TRUE(other->reset());
    json::Object members = c.job;
    members["method"] = "POST";
    members["data"] = oneElement();
    JobRunner run;
    run.run(jobAt(*first, c.path, members));
    ASSERT_EQ(run.outcome.exitStatus, 0) << run.outcome.err;
    EXPECT_EQ(compactJson(run.result()),
              c.sameHost ? R"({"data":[{"host":"same","index":0}]})"
                         : R"({"data":[{"host":"other","index":0}]})");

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
