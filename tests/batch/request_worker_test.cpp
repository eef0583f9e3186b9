#include "batch/request_worker.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "support/json_same.h"
#include "support/temp_folder.h"

namespace jsonbatch::batch {
namespace {

json::Value readJson(std::string_view text) {
  Result<json::Value> value = json::readJson(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value();
}

transport::HttpOutcome answered(int code, std::string statusText,
                                std::string body) {
  transport::HttpOutcome outcome;
  outcome.response = transport::HttpResponse{
      code, std::move(statusText), std::move(body), "http://h/v1/items?q=1"};
  return outcome;
}

constexpr std::string_view kUrl = "http://h/v1/items";

// The slot of element 0 after one exchange, as result.json holds it;
// nothing when the slot stayed empty.
struct Taken {
  std::optional<json::Value> slot;
  bool signalled = false;
};

Taken take(const transport::HttpOutcome& outcome, bool origResp,
           std::vector<std::string> errlist = {}) {
  test::TempFolder base;
  log::ErrorLog log = log::ErrorLog::open(base.path());
  Throttle throttle{8, false};
  ResultSlots result(1, origResp);
  DecodeMemory memory;
  const Worker worker{throttle, log, errlist, origResp, kUrl, result, memory};
  const json::Value element = readJson(R"({"q": "1"})");
  takeExchange(worker, 0, element, outcome);
  Taken taken;
  taken.signalled = throttle.poll();
  if (!result.isFilled(0)) return taken;
  Result<std::string> text = result.finish();
  EXPECT_TRUE(text);
  json::Value whole = readJson(*text);
  taken.slot = origResp ? whole : whole.at("data").at(0);
  return taken;
}

std::string record(int status, std::string_view statusString,
                   std::string_view reason) {
  json::Object error;
  error["status"] = status;
  error["statusString"] = statusString;
  error["reason"] = reason;
  error["url"] = kUrl;
  error["json"] = readJson(R"({"q": "1"})");
  json::Object top;
  top["index"] = 0;
  top["error"] = std::move(error);
  std::string text;
  EXPECT_TRUE(json::writeCompact(text, json::Value(std::move(top))));
  return text;
}

struct WorkerCase {
  const char* name;
  transport::HttpOutcome outcome;
  std::string stored;          // without origResp
  std::string storedOriginal;  // with origResp
};

TEST(TakeExchange, StoresWhatEachKindOfAnswerComesTo) {
  transport::HttpOutcome refused;
  refused.failure = "Post \"http://h/v1/items\": connection refused";
  transport::HttpOutcome redirects = answered(302, "302 Found", "");
  redirects.failure = "Post \"http://h/8\": stopped after 10 redirects";
  const std::string listOfTwo = R"([{"a": 1}, {"b": 2}])";
  const std::string errorItems =
      R"({"ErrorType": 1, "ErrorItems": [{"ErrorMessage": "bad"}]})";

  const WorkerCase cases[] = {
      {"refused", refused, record(0, "", refused.failure),
       record(0, "", refused.failure)},
      {"redirect limit", redirects, record(302, "302 Found", redirects.failure),
       record(302, "302 Found", redirects.failure)},
      // The status of a response with no body is not used.
      {"empty body", answered(204, "204 No Content", ""),
       record(0, "", "Body response is empty"),
       record(0, "", "Body response is empty")},
      {"empty list", answered(200, "200 OK", " [ ] "),
       record(200, "200 OK", "Result is empty"), "[]"},
      {"null", answered(200, "200 OK", "null"),
       record(200, "200 OK", "Result is empty"), "null"},
      {"one object", answered(200, "200 OK", R"([{"a": 1, "index": 9}])"),
       R"({"a": 1, "index": 0})", R"([{"a": 1, "index": 9}])"},
      {"one null", answered(200, "200 OK", "[null]"), R"({"index": 0})",
       "[null]"},
      {"two objects", answered(200, "200 OK", listOfTwo),
       R"({"data": [{"a": 1}, {"b": 2}], "index": 0})", listOfTwo},
      {"two with a null", answered(200, "200 OK", R"([null, {"b": 2}])"),
       R"({"data": [null, {"b": 2}], "index": 0})", R"([null, {"b": 2}])"},
      {"list of numbers", answered(200, "200 OK", "[1, \"a\"]"),
       record(200, "200 OK", "json: cannot decode a list into an object"),
       record(200, "200 OK", "json: cannot decode a list into an object")},
      {"a string", answered(201, "201 Created", "\"x\""),
       record(201, "201 Created",
              "json: cannot decode a string into an object"),
       record(201, "201 Created",
              "json: cannot decode a string into an object")},
      {"a number", answered(200, "200 OK", "5"),
       record(200, "200 OK", "json: cannot decode a number into an object"),
       record(200, "200 OK", "json: cannot decode a number into an object")},
      {"white space", answered(200, "200 OK", " \n"),
       record(200, "200 OK", "json: unexpected end of text at offset 2"),
       record(200, "200 OK", "json: unexpected end of text at offset 2")},
      {"not json", answered(502, "502 Bad Gateway", "<html>"),
       record(502, "502 Bad Gateway", "json: syntax error at offset 0"),
       record(502, "502 Bad Gateway", "json: syntax error at offset 0")},
      // The status plays no part, but for the 404 of a "detail" answer.
      {"an object answered 500", answered(500, "500 Oops", R"({"a": 1})"),
       R"({"a": 1, "index": 0})", R"({"a": 1, "index": 0})"},
      {"detail answered 404",
       answered(404, "404 Not Found", R"({"detail": "x"})"),
       record(404, "404 Not Found", "Result is empty"),
       R"({"detail": "x", "index": 0})"},
      {"detail answered 400", answered(400, "400 No", R"({"detail": "x"})"),
       record(400, "400 No", "x"), R"({"detail": "x", "index": 0})"},
      {"error items", answered(200, "200 OK", errorItems),
       record(200, "200 OK", "bad"),
       R"({"ErrorType": 1, "ErrorItems": [{"ErrorMessage": "bad"}],
           "index": 0})"},
      {"data envelope",
       answered(200, "200 OK", R"({"data": {"x": 1}, "b": 2})"),
       R"({"x": 1, "b": 2, "index": 0})",
       R"({"data": {"x": 1, "b": 2, "index": 0}, "b": 2, "index": 0})"},
      {"error message",
       answered(200, "200 OK",
                R"({"data": {}, "error_message": [{"annotation": "a"}]})"),
       R"({"index": 0, "error": {"status": 200, "statusString": "200 OK",
           "reason": "a", "url": "/v1/items",
           "json": "[{\"annotation\":\"a\"}]"}})",
       R"({"index": 0, "error_message": [{"annotation": "a"}],
           "data": {"index": 0, "error": {"status": 200,
           "statusString": "200 OK", "reason": "a", "url": "/v1/items",
           "json": "[{\"annotation\":\"a\"}]"}}})"},
  };
  for (const WorkerCase& c : cases) {
    for (bool origResp : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (origResp ? " with origResp" : ""));
      const Taken taken = take(c.outcome, origResp);
      ASSERT_TRUE(taken.slot);
      const std::string& expected = origResp ? c.storedOriginal : c.stored;
      EXPECT_EQ(test::jsonDifference(*taken.slot, readJson(expected)), "")
          << json::Value(*taken.slot);
      EXPECT_FALSE(taken.signalled);
    }
  }
}

TEST(TakeExchange, ThrottlesOnlyOnAFailureNotOnAStatus) {
  const std::vector<std::string> errlist = {"429"};
  // An answer that passes the checks is stored, whatever its status.
  Taken taken = take(answered(429, "429 Too Many Requests", R"({"a": 1})"),
                     false, errlist);
  EXPECT_TRUE(taken.slot);
  EXPECT_FALSE(taken.signalled);

  taken =
      take(answered(429, "429 Too Many Requests", "slow down"), false, errlist);
  EXPECT_FALSE(taken.slot);
  EXPECT_TRUE(taken.signalled);

  // A "detail" text can activate it too.
  taken = take(answered(200, "200 OK", R"({"detail": "quota 429 hit"})"), false,
               errlist);
  EXPECT_FALSE(taken.slot);
  EXPECT_TRUE(taken.signalled);
}

}  // namespace
}  // namespace jsonbatch::batch
