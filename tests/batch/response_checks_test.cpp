#include "batch/response_checks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json/reader.h"
#include "support/json_same.h"

namespace jsonbatch::batch {
namespace {

json::Value readJson(std::string_view text) {
  Result<json::Value> value = json::readJson(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value();
}

struct CheckCase {
  const char* answer;
  std::int64_t status;
  std::optional<std::string> failure;  // nothing: the check passes
};

void expectVerdict(const std::optional<Failure>& got, const CheckCase& c) {
  SCOPED_TRACE(c.answer);
  ASSERT_EQ(got.has_value(), c.failure.has_value());
  if (got) {
    EXPECT_EQ(got->text, *c.failure);
  }
}

TEST(IsOrrimError, NeedsBothMembersAndTakesTheFirstItemsMessage) {
  const CheckCase cases[] = {
      {R"({"ErrorType": null, "ErrorItems": [{"ErrorMessage": "bad id"},
          {"ErrorMessage": "second"}]})",
       200, "bad id"},
      {R"({"ErrorType": "E", "ErrorItems": [{"ErrorMessage": ""}]})", 200, ""},
      {R"({"ErrorItems": [{"ErrorMessage": "x"}]})", 200, std::nullopt},
      {R"({"ErrorType": "E", "errorItems": [{"ErrorMessage": "x"}]})", 200,
       std::nullopt},
      {R"({"ErrorType": "E"})", 200, std::nullopt},
      // Not the shape such services send: the items tell what they can.
      {R"({"ErrorType": "E", "ErrorItems": []})", 200, "[]"},
      {R"({"ErrorType": "E", "ErrorItems": [{"Code": 4}]})", 200,
       R"([{"Code":4}])"},
      {R"({"ErrorType": "E", "ErrorItems": "down"})", 200, R"("down")"},
  };
  for (const CheckCase& c : cases) {
    expectVerdict(isOrrimError(readJson(c.answer).get_object()), c);
  }
}

TEST(IsYandexError, ReadsDetailOnlyWithoutData) {
  const CheckCase cases[] = {
      {R"({"detail": "no such item"})", 400, "no such item"},
      {R"({"detail": "no such item"})", 404, "Result is empty"},
      {R"({"detail": 5})", 404, "Result is empty"},
      {R"({"detail": [{"msg": "m", "type": "t"}, {"msg": "n"}]})", 422, "m\nt"},
      {R"({"detail": [{"msg": "m"}]})", 422, "m"},
      {R"({"detail": [{"type": "t"}]})", 422, "\nt"},
      {R"({"detail": [{"msg": 1, "type": null}]})", 422, ""},
      {R"({"detail": [7]})", 422, ""},
      {R"({"detail": ["text"]})", 422, ""},
      {R"({"detail": []})", 422, ""},
      {R"({"detail": null})", 500, "HTTP response type is unknown."},
      {R"({"detail": 1})", 500, "HTTP response type is unknown."},
      {R"({"detail": false})", 500, "HTTP response type is unknown."},
      {R"({"detail": {"msg": "m"}})", 500, "HTTP response type is unknown."},
      {R"({"detail": "x", "data": null})", 400, std::nullopt},
      {R"({"detail": "x", "data": {}})", 404, std::nullopt},
      {R"({"Detail": "x"})", 400, std::nullopt},
      {R"({})", 404, std::nullopt},
  };
  for (const CheckCase& c : cases) {
    expectVerdict(isYandexError(readJson(c.answer).get_object(), c.status), c);
  }
}

struct UnwrapCase {
  const char* answer;
  TopLevel topLevel;
  const char* stored;  // the value stored, the "error" record as null
  const char* answerAfter = nullptr;  // the whole answer, where kept
  const char* dataError = nullptr;    // the record's reason, when one
};

TEST(IsYandexOK, UnwrapsDataAndFoldsTheRestIn) {
  const UnwrapCase cases[] = {
      {R"({"a": 1})", TopLevel::dropped, R"({"a": 1, "index": 4})"},
      {R"({"a": 1, "index": "x"})", TopLevel::dropped,
       R"({"a": 1, "index": 4})"},
      {R"({"data": {"x": 1}, "b": [2]})", TopLevel::dropped,
       R"({"x": 1, "b": [2], "index": 4})"},
      // A top-level "index" wins over the element's position.
      {R"({"data": {"x": 1}, "index": "top"})", TopLevel::dropped,
       R"({"x": 1, "index": "top"})"},
      {R"({"data": {"x": 1, "b": 0}, "b": 9, "detail": "d"})",
       TopLevel::dropped, R"({"x": 1, "b": 9, "detail": "d", "index": 4})"},
      // Without an annotation the list itself is the "error".
      {R"({"data": {}, "error_message": [{"code": 3}]})", TopLevel::dropped,
       R"({"error": [{"code": 3}], "index": 4})"},
      {R"({"data": {}, "error_message": "down"})", TopLevel::dropped,
       R"({"error": "down", "index": 4})"},
      {R"({"data": {"y": 2}, "error": "top",
           "error_message": [{"annotation": "bad y"}]})",
       TopLevel::dropped, R"({"y": 2, "error": null, "index": 4})", nullptr,
       "bad y"},
      // Kept: the members appear both at the top and in "data".
      {R"({"data": {"x": 1}, "b": [2]})", TopLevel::kept,
       R"({"x": 1, "b": [2], "index": 4})",
       R"({"data": {"x": 1, "b": [2], "index": 4}, "b": [2]})"},
      {R"({"data": {}, "error_message": [{"annotation": "a"}]})",
       TopLevel::kept, R"({"error": null, "index": 4})",
       R"({"data": {"error": null, "index": 4},
           "error_message": [{"annotation": "a"}]})",
       "a"},
      // A "data" that is no object is no envelope: nothing is lost.
      {R"({"data": [1], "b": 2})", TopLevel::dropped,
       R"({"data": [1], "b": 2, "index": 4})"},
      {R"({"data": null})", TopLevel::dropped, R"({"data": null, "index": 4})"},
  };
  const ResponseFacts facts{418, "418 I'm a teapot",
                            "https://h:8/v1/it%20ems?q=1#f"};
  for (const UnwrapCase& c : cases) {
    SCOPED_TRACE(c.answer);
    json::Value answer = readJson(c.answer);
    const Unwrapped unwrapped =
        isYandexOK(answer.get_object(), 4, facts, c.topLevel);
    ASSERT_NE(unwrapped.stored, nullptr);
    EXPECT_EQ(test::jsonDifference(json::Value(*unwrapped.stored),
                                   readJson(c.stored)),
              "");
    if (c.answerAfter != nullptr) {
      EXPECT_EQ(test::jsonDifference(answer, readJson(c.answerAfter)), "");
    }
    ASSERT_EQ(unwrapped.dataError.has_value(), c.dataError != nullptr);
    if (!unwrapped.dataError) continue;
    const job::errorDetails& details = *unwrapped.dataError;
    EXPECT_EQ(details.Status, 418);
    EXPECT_EQ(details.StatusString, "418 I'm a teapot");
    EXPECT_EQ(details.Reason, c.dataError);
    EXPECT_EQ(details.Url, "/v1/it ems");
    // The list as one line of text, members sorted.
    ASSERT_TRUE(details.Json.is_string());
    EXPECT_TRUE(details.Json.get_string().starts_with("[{\"annotation\":"));
  }
}

TEST(IsYandexOK, MovesRatherThanCopiesWhatTheAnswerDrops) {
  json::Value answer =
      readJson(R"({"data": {}, "big": [1, 2, 3, 4, 5, 6, 7, 8]})");
  const json::Value* before = answer.get_object().at("big").get_array().data();
  const Unwrapped unwrapped =
      isYandexOK(answer.get_object(), 0, {}, TopLevel::dropped);
  EXPECT_EQ(unwrapped.stored->at("big").get_array().data(), before);
}

TEST(RequestPath, IsThePathDecodedOrEmpty) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://h:1/v1/items?q=1", "/v1/items"},
      {"https://u:p@h/a%2Fb%20c%zz%4#x", "/a/b c%zz%4"},
      {"http://h", ""},
      {"http://h?q=/x", ""},
      {"http://h#/x", ""},
      {"http://h/", "/"},
      {"http://[::1]:8/p/", "/p/"},
  };
  for (auto [url, path] : cases) EXPECT_EQ(requestPath(url), path) << url;
}

}  // namespace
}  // namespace jsonbatch::batch
