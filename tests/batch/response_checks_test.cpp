#include "batch/response_checks.h"

#include <gtest/gtest.h>

#include <boost/json/memory_resource.hpp>
#include <boost/json/storage_ptr.hpp>
#include <cstddef>
#include <new>
#include <string>
#include <vector>

#include "json/reader.h"
#include "support/json_same.h"

namespace jsonbatch::batch {
namespace {

constexpr std::string_view kStatus = "400 Bad Request";
constexpr std::string_view kFinalUrl = "http://127.0.0.1:1/v1/items?q=1";

json::Value decode(std::string_view text) {
  Result<json::Value> value = json::readJson(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : json::Value();
}

// What a slot should hold: a value (as JSON text) or an error record.
struct Expected {
  const char* value = nullptr;
  const char* error = nullptr;
  std::vector<job::errorDetails> details = {};
};

Expected value(const char* text) { return {text, nullptr, {}}; }
Expected error(const char* text, std::vector<job::errorDetails> details = {}) {
  return {nullptr, text, std::move(details)};
}

struct ReshapeCase {
  const char* answer;
  Expected slot;
};

void expectSlot(const job::Slot& slot, const Expected& expected) {
  if (expected.value != nullptr) {
    const json::Value* got = std::get_if<json::Value>(&slot);
    ASSERT_NE(got, nullptr) << "not a value";
    EXPECT_EQ(test::jsonDifference(*got, decode(expected.value)), "");
    return;
  }
  const job::errorStruct* got = std::get_if<job::errorStruct>(&slot);
  ASSERT_NE(got, nullptr) << "not an error record";
  EXPECT_EQ(got->status, kStatus);
  EXPECT_EQ(got->error, expected.error);
  ASSERT_EQ(got->details.size(), expected.details.size());
  for (std::size_t i = 0; i < got->details.size(); ++i) {
    EXPECT_EQ(got->details[i].path, expected.details[i].path);
    EXPECT_EQ(got->details[i].message, expected.details[i].message);
  }
}

TEST(ReshapeAnswer, ErrorTypeAndErrorItems) {
  const ReshapeCase cases[] = {
      {R"({"ErrorType":"NotFound"})", error("NotFound")},
      {R"({"ErrorType":"Invalid","ErrorItems":[{"Field":"id","Code":1}]})",
       error(R"(Invalid: [{"Code":1,"Field":"id"}])")},
      {R"({"ErrorType":"Invalid","ErrorItems":[{"a":"<"},{}]})",
       error(R"(Invalid: [{"a":"\u003c"},{}])")},
      // ErrorItems in any other shape adds nothing.
      {R"({"ErrorType":"X","ErrorItems":{"Field":"id"}})", error("X")},
      {R"({"ErrorType":"X","ErrorItems":"id"})", error("X")},
      {R"({"ErrorType":"X","ErrorItems":null})", error("X")},
      {R"({"ErrorType":"X","ErrorItems":[]})", error("X")},
      {R"({"ErrorType":"X","ErrorItems":[1,"a"]})", error("X")},
      {R"({"ErrorType":"X","ErrorItems":[[{}]]})", error("X")},
      {R"({"ErrorType":"X","ErrorItems":[{"a":1},2]})", error("X")},
      // A string as it is, without quotes or escapes; anything else as JSON.
      {R"({"ErrorType":"a \"b\" <c>\n"})", error("a \"b\" <c>\n")},
      {R"({"ErrorType":""})", error("")},
      {R"({"ErrorType":42})", error("42")},
      {R"({"ErrorType":null})", error("null")},
      {R"({"ErrorType":{"b":1,"a":[true]}})", error(R"({"a":[true],"b":1})")},
      {R"({"ErrorType":7,"ErrorItems":[{"x":1}]})", error(R"(7: [{"x":1}])")},
      // It is looked for before every other shape.
      {R"({"data":[1],"ErrorType":"E"})", error("E")},
      {R"({"detail":"d","ErrorType":"E"})", error("E")},
      {R"({"error_message":[{"message":"m"}],"ErrorType":"E"})", error("E")},
      // Names are matched exactly.
      {R"({"errortype":"E"})", value(R"({"errortype":"E"})")},
      {R"({"ErrorItems":[{"a":1}]})", value(R"({"ErrorItems":[{"a":1}]})")},
  };
  for (const ReshapeCase& c : cases) {
    SCOPED_TRACE(c.answer);
    expectSlot(reshapeAnswer(decode(c.answer), kStatus, kFinalUrl), c.slot);
  }
}

TEST(ReshapeAnswer, Detail) {
  const ReshapeCase cases[] = {
      {R"({"detail":"Not found"})", error("Not found")},
      {R"({"detail":"line\nbreak \"q\""})", error("line\nbreak \"q\"")},
      {R"({"detail":[{"loc":["body",0],"msg":"x"}]})",
       error(R"([{"loc":["body",0],"msg":"x"}])")},
      {R"({"detail":["a"]})", error(R"(["a"])")},
      {R"({"detail":[]})", error("detail: []")},
      {R"({"detail":{}})", error("{}")},
      {R"({"detail":null})", error("null")},
      {R"({"detail":-2.5e-7})", error("-2.5e-7")},
      {R"({"detail":false})", error("false")},
      // "detail" is looked for first, and wins over an envelope.
      {R"({"error_message":[{"message":"m"}],"detail":"d"})", error("d")},
      {R"({"data":{"id":1},"detail":"d"})", error("d")},
      {R"({"Detail":"d"})", value(R"({"Detail":"d"})")},
  };
  for (const ReshapeCase& c : cases) {
    SCOPED_TRACE(c.answer);
    expectSlot(reshapeAnswer(decode(c.answer), kStatus, kFinalUrl), c.slot);
  }
}

TEST(ReshapeAnswer, ErrorMessage) {
  const ReshapeCase cases[] = {
      {R"({"error_message":[{"message":"bad id","code":7}]})",
       error("bad id", {{"/v1/items", R"([{"code":7,"message":"bad id"}])"}})},
      {R"({"error_message":[{"message":"first"},{"message":"second"}]})",
       error("first",
             {{"/v1/items", R"([{"message":"first"},{"message":"second"}])"}})},
      // Only the first element has to be an object.
      {R"({"error_message":[{"message":"m"},3,"x"]})",
       error("m", {{"/v1/items", R"([{"message":"m"},3,"x"])"}})},
      // Without a string message the list itself is the error.
      {R"({"error_message":[{"message":5}]})",
       error(R"([{"message":5}])", {{"/v1/items", R"([{"message":5}])"}})},
      {R"({"error_message":[{"message":null}]})",
       error(R"([{"message":null}])",
             {{"/v1/items", R"([{"message":null}])"}})},
      {R"({"error_message":[{"code":1}]})",
       error(R"([{"code":1}])", {{"/v1/items", R"([{"code":1}])"}})},
      {R"({"error_message":[{}]})", error("[{}]", {{"/v1/items", "[{}]"}})},
      {R"({"error_message":[{"message":""}]})",
       error("", {{"/v1/items", R"([{"message":""}])"}})},
      // Any other shape is the error as JSON, without details.
      {R"({"error_message":"boom"})", error(R"("boom")")},
      {R"({"error_message":{"message":"m"}})", error(R"({"message":"m"})")},
      {R"({"error_message":null})", error("null")},
      {R"({"error_message":[]})", error("[]")},
      {R"({"error_message":["a",{"message":"m"}]})",
       error(R"(["a",{"message":"m"}])")},
      {R"({"error_message":[[{"message":"m"}]]})",
       error(R"([[{"message":"m"}]])")},
      // Wins over an envelope.
      {R"({"data":1,"error_message":[{"message":"m"}]})",
       error("m", {{"/v1/items", R"([{"message":"m"}])"}})},
  };
  for (const ReshapeCase& c : cases) {
    SCOPED_TRACE(c.answer);
    expectSlot(reshapeAnswer(decode(c.answer), kStatus, kFinalUrl), c.slot);
  }
}

TEST(ReshapeAnswer, DataEnvelopeAndEverythingElse) {
  const ReshapeCase cases[] = {
      {R"({"data":{"id":1,"name":"a"}})", value(R"({"id":1,"name":"a"})")},
      {R"({"data":[1,{"x":[]}],"meta":{"page":2}})", value(R"([1,{"x":[]}])")},
      {R"({"data":null})", value("null")},
      {R"({"data":"text"})", value(R"("text")")},
      {R"({"data":0})", value("0")},
      {R"({"data":{"data":1}})", value(R"({"data":1})")},
      {R"({"data":{"ErrorType":"E"}})", value(R"({"ErrorType":"E"})")},
      // Not an envelope: kept whole.
      {R"({"Data":1})", value(R"({"Data":1})")},
      {R"({"items":[1,2],"total":2})", value(R"({"items":[1,2],"total":2})")},
      {"{}", value("{}")},
      {R"([{"data":1},{"ErrorType":"E"}])",
       value(R"([{"data":1},{"ErrorType":"E"}])")},
      {R"("ErrorType")", value(R"("ErrorType")")},
      {"null", value("null")},
      {"12.5", value("12.5")},
      {"true", value("true")},
  };
  for (const ReshapeCase& c : cases) {
    SCOPED_TRACE(c.answer);
    expectSlot(reshapeAnswer(decode(c.answer), kStatus, kFinalUrl), c.slot);
  }
}

TEST(ReshapeAnswer, ErrorMessageNamesThePathTheRequestEndedAt) {
  struct PathCase {
    const char* finalUrl;
    const char* path;
  };
  const PathCase cases[] = {
      {"http://h:1/v1/x?q=1", "/v1/x"},
      {"http://127.0.0.1:8080", "/"},
      {"http://127.0.0.1:8080/", "/"},
      {"https://h/a/b/#part", "/a/b/"},
      {"http://user:secret@h/p?x=/y", "/p"},
      {"http://[::1]:9/v2/items/7", "/v2/items/7"},
      {"http://h/a%20b/c", "/a%20b/c"},
      {"http://h/a/../b", "/a/../b"},
      {"", ""},
      {"no address", ""},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.finalUrl);
    EXPECT_EQ(requestPath(c.finalUrl), c.path);
    const job::Slot slot = reshapeAnswer(
        decode(R"({"error_message":[{"message":"m"}]})"), kStatus, c.finalUrl);
    const job::errorStruct* record = std::get_if<job::errorStruct>(&slot);
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(record->details.size(), 1u);
    EXPECT_EQ(record->details[0].path, c.path);
  }
}

TEST(ResponseChecks, EachCheckAloneLeavesOtherShapesAlone) {
  const json::Value orrim = decode(R"({"ErrorType":"E","detail":"d"})");
  const json::Value yandex = decode(R"({"detail":"d","data":1})");
  const json::Value envelope = decode(R"({"data":1})");

  EXPECT_TRUE(isOrrimError(orrim.get_object(), kStatus).has_value());
  EXPECT_FALSE(isOrrimError(yandex.get_object(), kStatus).has_value());
  EXPECT_FALSE(isOrrimError(envelope.get_object(), kStatus).has_value());

  const std::optional<job::errorStruct> record =
      isYandexError(yandex.get_object(), kStatus, "/given");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->status, kStatus);
  EXPECT_EQ(record->error, "d");
  EXPECT_FALSE(isYandexError(envelope.get_object(), kStatus, "/given"));

  const json::Value listed = decode(R"({"error_message":[{"message":"m"}]})");
  const std::optional<job::errorStruct> listedRecord =
      isYandexError(listed.get_object(), "", "/given");
  ASSERT_TRUE(listedRecord.has_value());
  EXPECT_EQ(listedRecord->status, "");
  ASSERT_EQ(listedRecord->details.size(), 1u);
  EXPECT_EQ(listedRecord->details[0].path, "/given");

  EXPECT_TRUE(isYandexOK(envelope.get_object()));
  EXPECT_TRUE(isYandexOK(decode(R"({"data":null})").get_object()));
  EXPECT_FALSE(isYandexOK(decode(R"({"Data":1})").get_object()));
  EXPECT_FALSE(isYandexOK(decode("{}").get_object()));
}

// Counts what is taken from it, so a test can tell that nothing was copied.
class CountingResource : public boost::json::memory_resource {
 public:
  std::size_t allocations = 0;

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    ++allocations;
    return ::operator new(bytes, std::align_val_t(alignment));
  }
  void do_deallocate(void* at, std::size_t bytes,
                     std::size_t alignment) override {
    ::operator delete(at, bytes, std::align_val_t(alignment));
  }
  bool do_is_equal(const memory_resource& other) const noexcept override {
    return this == &other;
  }
};

TEST(ReshapeAnswer, MovesTheDataOutWithoutCopying) {
  const std::string big(8 << 20, 'x');
  const std::string text = R"({"meta":{"n":1},"data":")" + big + R"("})";
  CountingResource resource;
  Result<json::Value> answer =
      json::readJson(text, boost::json::storage_ptr(&resource));
  ASSERT_TRUE(answer);
  const char* bytes = answer->at("data").get_string().data();
  const std::size_t before = resource.allocations;

  const job::Slot slot = reshapeAnswer(std::move(*answer), "200 OK", kFinalUrl);

  EXPECT_EQ(resource.allocations, before);
  const json::Value* data = std::get_if<json::Value>(&slot);
  ASSERT_NE(data, nullptr);
  ASSERT_TRUE(data->is_string());
  EXPECT_EQ(data->get_string().data(), bytes);
  EXPECT_EQ(data->get_string().size(), big.size());
  EXPECT_EQ(data->storage().get(), &resource);
}

TEST(ReshapeAnswer, MovesEveryKindOfAnswerWithoutCopying) {
  // Each answer holds a long list where the slot's value comes from, so
  // that a copy anywhere would show in the list's address.
  std::string list = "[0";
  for (int i = 0; i < 100000; ++i) list += ",1";
  list += "]";
  struct MoveCase {
    std::string text;
    const char* inAnswer;  // the member holding the list, or the answer
    const char* inSlot;    // the same for the slot's value
  };
  const MoveCase cases[] = {
      {R"({"data":)" + list + "}", "data", nullptr},
      {R"({"other":)" + list + "}", "other", "other"},
      {list, nullptr, nullptr},
  };
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 12));
    CountingResource resource;
    Result<json::Value> answer =
        json::readJson(c.text, boost::json::storage_ptr(&resource));
    ASSERT_TRUE(answer);
    const json::Value& listed =
        c.inAnswer == nullptr ? *answer : answer->at(c.inAnswer);
    const json::Value* first = listed.get_array().data();
    const std::size_t before = resource.allocations;

    const job::Slot slot =
        reshapeAnswer(std::move(*answer), "200 OK", kFinalUrl);

    EXPECT_EQ(resource.allocations, before);
    const json::Value* kept = std::get_if<json::Value>(&slot);
    ASSERT_NE(kept, nullptr);
    const json::Value& keptList =
        c.inSlot == nullptr ? *kept : kept->at(c.inSlot);
    ASSERT_TRUE(keptList.is_array());
    EXPECT_EQ(keptList.get_array().data(), first);
    EXPECT_EQ(keptList.get_array().size(), 100001u);
  }
}

}  // namespace
}  // namespace jsonbatch::batch
