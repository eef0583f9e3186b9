#include "batch/request_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "batch/answer_pool.h"
#include "json/writer.h"
#include "support/engine_exchanges.h"
#include "support/json_same.h"
#include "support/json_text.h"
#include "support/result_text.h"
#include "support/temp_folder.h"

namespace jsonbatch::batch {
namespace {

using test::parseJson;

// The address the answers come from, after redirects if any.
constexpr std::string_view kFinalUrl = "http://h/v1/items?q=1";

transport::HttpOutcome answered(int code, std::string statusText,
                                std::string body) {
  return test::answered(code, std::move(statusText), std::move(body),
                        std::string(kFinalUrl));
}

constexpr std::string_view kUrl = "http://h/v1/items";

// The slot of element 0 after one exchange, as result.json holds it;
// nothing when the slot stayed empty.
struct Taken {
  std::optional<json::Value> slot;
  std::string text;  // result.json
  bool signalled = false;
};

// The exchange as a run has it: its body handed to the answer pool a few
// bytes at a time as it arrives, then its end.
Taken take(const transport::HttpOutcome& outcome, bool origResp,
           std::vector<std::string> errlist = {}) {
  test::TempFolder base;
  log::ErrorLog log = log::ErrorLog::open(base.path());
  Throttle throttle{8, false};
  ResultSlots result(1, origResp);
  const StoreContext context{throttle, log, errlist, origResp, kUrl, result};
  const std::vector<json::Value> elements = {parseJson(R"({"q": "1"})")};
  {
    AnswerPool pool(context, elements, 1, {});
    pool.expect(0);
    transport::HttpCompletion completion{0, outcome};
    if (completion.outcome.response) {
      const std::string body = std::move(completion.outcome.response->body);
      completion.outcome.response->body.clear();
      for (std::size_t at = 0; at < body.size(); at += 5) {
        EXPECT_TRUE(pool.take(0, std::string_view(body).substr(at, 5)));
      }
    }
    pool.complete(std::move(completion));
    pool.waitForStored(1, std::chrono::seconds(10));
  }
  Taken taken;
  taken.signalled = throttle.poll();
  if (!result.isFilled(0)) return taken;
  Result<std::string> text = test::resultText(result);
  EXPECT_TRUE(text);
  taken.text = *text;
  json::Value whole = parseJson(*text);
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
  error["json"] = parseJson(R"({"q": "1"})");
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

TEST(RequestWorker, StoresWhatEachKindOfAnswerComesTo) {
  transport::HttpOutcome refused;
  refused.failure = fail("Post \"http://h/v1/items\": connection refused");
  transport::HttpOutcome redirects = answered(302, "302 Found", "");
  redirects.failure = fail("Post \"http://h/8\": stopped after 10 redirects");
  // Failed is failed whatever its words: not even an empty text makes the
  // answer that came with it count.
  transport::HttpOutcome wordless = answered(200, "200 OK", R"({"a": 1})");
  wordless.failure = fail("");
  const std::string listOfTwo = R"([{"a": 1}, {"b": 2}])";
  const std::string errorItems =
      R"({"ErrorType": 1, "ErrorItems": [{"ErrorMessage": "bad"}]})";

  const WorkerCase cases[] = {
      {"refused", refused, record(0, "", refused.failure->text),
       record(0, "", refused.failure->text)},
      {"redirect limit", redirects,
       record(302, "302 Found", redirects.failure->text),
       record(302, "302 Found", redirects.failure->text)},
      {"failure with no text", wordless, record(200, "200 OK", ""),
       record(200, "200 OK", "")},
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
      EXPECT_EQ(test::jsonDifference(*taken.slot, parseJson(expected)), "")
          << json::Value(*taken.slot);
      EXPECT_FALSE(taken.signalled);
    }
  }
}

TEST(RequestWorker, ThrottlesOnlyOnAFailureNotOnAStatus) {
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

// Lines joined with line feeds, each after as many tabs as its number says.
std::string lines(
    std::initializer_list<std::pair<std::size_t, std::string_view>> all) {
  std::string text;
  for (const auto& [tabs, line] : all) {
    if (!text.empty()) text += '\n';
    text.append(tabs, '\t');
    text += line;
  }
  return text;
}

// A record made from an answer's "error_message" keeps its own member order
// inside the answer, whose members are sorted around it.
TEST(RequestWorker, AnAnswersRecordKeepsItsOrderAmongSortedMembers) {
  const transport::HttpOutcome outcome =
      answered(400, "400 Bad Request",
               R"({"z": 1, "error_message": [{"annotation": "bad"}],
                   "data": {"y": 2}})");
  EXPECT_EQ(take(outcome, false).text,
            lines({{0, "{"},
                   {1, "\"data\": ["},
                   {2, "{"},
                   {3, "\"error\": {"},
                   {4, "\"status\": 400,"},
                   {4, "\"statusString\": \"400 Bad Request\","},
                   {4, "\"reason\": \"bad\","},
                   {4, "\"url\": \"/v1/items\","},
                   {4, R"("json": "[{\"annotation\":\"bad\"}]")"},
                   {3, "},"},
                   {3, "\"index\": 0,"},
                   {3, "\"y\": 2,"},
                   {3, "\"z\": 1"},
                   {2, "}"},
                   {1, "]"},
                   {0, "}"}}));
  EXPECT_EQ(take(outcome, true).text,
            lines({{0, "{"},
                   {1, "\"data\": {"},
                   {2, "\"error\": {"},
                   {3, "\"status\": 400,"},
                   {3, "\"statusString\": \"400 Bad Request\","},
                   {3, "\"reason\": \"bad\","},
                   {3, "\"url\": \"/v1/items\","},
                   {3, R"("json": "[{\"annotation\":\"bad\"}]")"},
                   {2, "},"},
                   {2, "\"index\": 0,"},
                   {2, "\"y\": 2,"},
                   {2, "\"z\": 1"},
                   {1, "},"},
                   {1, "\"error_message\": ["},
                   {2, "{"},
                   {3, "\"annotation\": \"bad\""},
                   {2, "}"},
                   {1, "],"},
                   {1, "\"index\": 0,"},
                   {1, "\"z\": 1"},
                   {0, "}"}}));
}

}  // namespace
}  // namespace jsonbatch::batch
