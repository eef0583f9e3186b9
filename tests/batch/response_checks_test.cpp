#include "batch/response_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "json/text_reader.h"
#include "support/json_same.h"
#include "support/json_text.h"

namespace jsonbatch::batch {
namespace {

using test::parseJson;

// An object answer read as a run reads it, for the checks.
json::TextDocument readAnswer(std::string_view text) {
  json::TextReader reader(&answerInterest());
  reader.reset();
  reader.write(text);
  Result<json::TextDocument> read = reader.finish();
  EXPECT_TRUE(read) << text;
  EXPECT_TRUE(read && read->kind == json::Kind::object && read->object >= 0)
      << text;
  return read ? std::move(*read) : json::TextDocument();
}

AnswerObject objectOf(json::TextDocument& document) {
  return {document, document.objects.at(static_cast<std::size_t>(
                        std::max(document.object, 0)))};
}

struct CheckCase {
  const char* answer;
  std::int64_t status;
  std::optional<std::string> failure;  // nothing: the check passes
};

void expectVerdict(const Result<void>& got, const CheckCase& c) {
  SCOPED_TRACE(c.answer);
  ASSERT_EQ(!got, c.failure.has_value());
  if (!got) {
    EXPECT_EQ(got.error().text, *c.failure);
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
    json::TextDocument answer = readAnswer(c.answer);
    expectVerdict(isOrrimError(objectOf(answer)), c);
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
    json::TextDocument answer = readAnswer(c.answer);
    expectVerdict(isYandexError(objectOf(answer), c.status), c);
  }
}

struct UnwrapCase {
  const char* answer;
  TopLevel topLevel;
  const char* stored;  // what is stored
};

// The record an "error_message" with this annotation makes, as JSON text.
std::string record(std::string_view annotation) {
  return R"({"status": 418, "statusString": "418 I'm a teapot", "reason": ")" +
         std::string(annotation) +
         R"(", "url": "/v1/it ems", "json": "[{\"annotation\":\")" +
         std::string(annotation) + R"(\"}]"})";
}

TEST(IsYandexOK, UnwrapsDataAndFoldsTheRestIn) {
  const std::string badY =
      R"({"y": 2, "error": )" + record("bad y") + R"(, "index": 4})";
  const std::string keptA =
      R"({"data": {"error": )" + record("a") +
      R"(, "index": 4}, "error_message": [{"annotation": "a"}], "index": 4})";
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
       TopLevel::dropped, badY.c_str()},
      // Kept: the members appear both at the top and in "data", and the
      // top-level "index" is the position.
      {R"({"data": {"x": 1}, "b": [2]})", TopLevel::kept,
       R"({"data": {"x": 1, "b": [2], "index": 4}, "b": [2], "index": 4})"},
      {R"({"data": {"x": 1}, "index": "top"})", TopLevel::kept,
       R"({"data": {"x": 1, "index": "top"}, "index": 4})"},
      {R"({"data": {}, "error_message": [{"annotation": "a"}]})",
       TopLevel::kept, keptA.c_str()},
      {R"({"a": 1, "index": "x"})", TopLevel::kept, R"({"a": 1, "index": 4})"},
      // A "data" that is no object is no envelope: nothing is lost.
      {R"({"data": [1], "b": 2})", TopLevel::dropped,
       R"({"data": [1], "b": 2, "index": 4})"},
      {R"({"data": null})", TopLevel::dropped, R"({"data": null, "index": 4})"},
      // Of repeated names the last counts, for the envelope too.
      {R"({"data": {"x": 1}, "data": 5})", TopLevel::dropped,
       R"({"data": 5, "index": 4})"},
      {R"({"data": 5, "data": {"x": 1}, "b": 2})", TopLevel::dropped,
       R"({"x": 1, "b": 2, "index": 4})"},
  };
  const ResponseFacts facts{418, "418 I'm a teapot",
                            "https://h:8/v1/it%20ems?q=1#f"};
  for (const UnwrapCase& c : cases) {
    SCOPED_TRACE(c.answer);
    json::TextDocument answer = readAnswer(c.answer);
    const json::TextPiece stored =
        isYandexOK(objectOf(answer), 4, facts, c.topLevel);
    EXPECT_EQ(test::jsonDifference(parseJson(answer.text.text(stored)),
                                   parseJson(c.stored)),
              "")
        << answer.text.text(stored);
  }
}

// "index" goes where its name sorts among the members, replacing one the
// answer had: the slot's text is in byte order as it stands.
TEST(IsYandexOK, PutsIndexWhereItsNameSorts) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", R"({"index":4})"},
      {R"({"a": 1})", R"({"a":1,"index":4})"},
      {R"({"z": 1, "a": 2})", R"({"a":2,"index":4,"z":1})"},
      {R"({"j": 1, "index": "x"})", R"({"index":4,"j":1})"},
      {R"({"indey": 2, "indexa": 3, "i": 1, "Z": 0})",
       R"({"Z":0,"i":1,"index":4,"indexa":3,"indey":2})"},
      {R"({"z": [1, {"b": 1, "a": 2}], "index": 1, "index": 2})",
       R"({"index":4,"z":[1,{"a":2,"b":1}]})"},
  };
  for (auto [text, stored] : cases) {
    SCOPED_TRACE(text);
    json::TextDocument answer = readAnswer(text);
    EXPECT_EQ(answer.text.text(
                  isYandexOK(objectOf(answer), 4, {}, TopLevel::dropped)),
              stored);
  }
}

// Reshaping puts the answer's own text together in a new order: a member
// that appears twice, at the top and in "data", is not copied for that.
TEST(IsYandexOK, RefersToTheAnswersTextRatherThanCopyingIt) {
  const std::string big(1 << 20, 'b');
  json::TextDocument answer =
      readAnswer(R"({"data": {"x": 1}, "big": ")" + big + R"("})");
  const std::uint64_t before = answer.text.arena.size();
  const json::TextPiece stored =
      isYandexOK(objectOf(answer), 0, {}, TopLevel::kept);
  EXPECT_LT(answer.text.arena.size() - before, 64U);
  const std::string text = answer.text.text(stored);
  EXPECT_EQ(text, R"({"big":")" + big + R"(","data":{"big":")" + big +
                      R"(","index":0,"x":1},"index":0})");
}

}  // namespace
}  // namespace jsonbatch::batch
