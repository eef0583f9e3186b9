// The run keeps slots as the compact text they will have in result.json,
// small ones copied together and large ones as they were read, and lays
// them out as it writes the file.

#include "batch/result_slots.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "json/text_reader.h"
#include "support/json_same.h"
#include "support/json_text.h"
#include "support/result_text.h"
#include "support/sample_result.h"

namespace jsonbatch::batch {
namespace {

using test::parseJson;

// Fills slot `index` with `text` as an answer read whole.
void fillAnswer(ResultSlots& slots, std::size_t index, std::string_view text) {
  json::TextReader reader;
  reader.reset();
  reader.write(text);
  Result<json::TextDocument> read = reader.finish();
  ASSERT_TRUE(read) << read.error().text;
  slots.fill(index, read->text, read->root);
}

std::string joined(ResultSlots& slots) {
  Result<std::string> text = test::resultText(slots);
  EXPECT_TRUE(text) << text.error().text;
  return text ? *text : std::string();
}

// A method other than GET and POST, an empty address after "https://", and
// the element {"b": true, "a": 1.50}.
TEST(ResultSlots, WritesTheSampleResultByteForByte) {
  job::errorStruct record;
  record.Index = 0;
  record.Error.Reason = "Only two methods accepted :GET, POST.";
  record.Error.Url = "https://";
  record.Error.Json = parseJson(R"({"b": true, "a": 1.50})");
  ResultSlots slots(1, false);
  slots.fill(0, record);
  EXPECT_EQ(joined(slots), test::kSampleResult);
  EXPECT_EQ(slots.recordCount(), 1U);
}

TEST(ResultSlots, KeepsElementOrderAndTheFirstFillOfEachSlot) {
  ResultSlots slots(3, false);
  fillAnswer(slots, 2, R"({"name": 1, "id": 2, "Zeta": 3})");
  fillAnswer(slots, 0, "[]");
  fillAnswer(slots, 1, "null");
  fillAnswer(slots, 0, "\"late\"");
  slots.fill(1, job::errorStruct{});
  EXPECT_EQ(joined(slots),
            "{\n\t\"data\": [\n\t\t[],\n\t\tnull,\n\t\t{\n"
            "\t\t\t\"Zeta\": 3,\n\t\t\t\"id\": 2,\n\t\t\t\"name\": 1\n"
            "\t\t}\n\t]\n}");
  EXPECT_EQ(slots.recordCount(), 0U);
}

TEST(ResultSlots, WritesSlotZeroAloneForTheOriginalAnswer) {
  const std::pair<const char*, const char*> cases[] = {
      {"null", "null"},
      {"[]", "[]"},
      {R"([{"b": 1, "a": 2}])", "[\n\t{\n\t\t\"a\": 2,\n\t\t\"b\": 1\n\t}\n]"},
  };
  for (auto [text, expected] : cases) {
    ResultSlots slots(3, true);
    fillAnswer(slots, 1, "\"not written\"");
    fillAnswer(slots, 0, text);
    fillAnswer(slots, 2, "2");
    EXPECT_EQ(joined(slots), expected);
  }
  ResultSlots none(0, true);
  EXPECT_EQ(joined(none), "null");
  ResultSlots empty(0, false);
  EXPECT_EQ(joined(empty), "{\n\t\"data\": []\n}");
}

// Writing in pieces gives the joined text exactly, whatever the slots'
// sizes: many small ones, ones kept as they were read, and slots never
// filled.
TEST(ResultSlots, PiecesJoinToTheSameText) {
  const std::string large = "\"" + std::string(300000, 'l') + "\"";
  struct Case {
    const char* name;
    std::vector<std::string> texts;  // each slot's answer; "" stays open
    bool origResp;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 3000; ++i) {
    many.push_back("\"element " + std::to_string(i) + "\"");
  }
  const Case cases[] = {
      {"many small", many, false},
      {"large ones", {large, "1", large, large, "[2]"}, false},
      {"open slots", {"", "1", "", large, ""}, false},
      {"original answer", {large, "3"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResultSlots slots(c.texts.size(), c.origResp);
    for (std::size_t index = 0; index < c.texts.size(); ++index) {
      if (!c.texts[index].empty()) fillAnswer(slots, index, c.texts[index]);
    }
    std::string pieces;
    Result<void> written =
        slots.finish([&](std::string_view piece) -> Result<void> {
          pieces += piece;
          return {};
        });
    ASSERT_TRUE(written);
    Result<std::string> joined = test::resultText(slots);
    ASSERT_TRUE(joined);
    EXPECT_TRUE(pieces == *joined);
  }
}

// A large result is indented on several threads and written in order: the
// text is the same as one thread gives, whatever the threads, with slots
// indented apart because they are large, or because their indented text is
// many times their size, and a failed write still ends the writing. A large
// slot is indented in parts, split wherever its bytes fall: in strings full of
// quotes, backslashes and brackets, among empty containers, in objects put
// in order, deep down.
TEST(ResultSlots, ManyThreadsLayOutTheSameText) {
  std::string tricky = "[";
  for (int i = 0; tricky.size() < (std::size_t{6} << 20); ++i) {
    if (i != 0) tricky += ",";
    tricky += R"({"z": [], "q": "\"]}\\[{\"", "a": {"b": [{}, [[]], ")" +
              std::string(static_cast<std::size_t>(2 * (i % 49)), '\\') +
              R"("]}})";
  }
  tricky += "]";
  std::string deep;
  for (int level = 0; level < 2000; ++level) deep += R"({"b": 1, "a": )";
  deep += "\"" + std::string(5 << 20, 'd') + "\"" + std::string(2000, '}');
  std::vector<std::string> texts;
  for (int i = 0; i < 600; ++i) {
    texts.push_back(R"({"i": )" + std::to_string(i) + R"(, "s": ")" +
                    std::string(9000, static_cast<char>('a' + i % 26)) +
                    R"(", "l": [1, {"x": null}, []]})");
    if (i == 7) texts.emplace_back();
    if (i == 300) texts.push_back("\"" + std::string(5 << 20, 'L') + "\"");
    if (i == 450) {
      texts.push_back(std::string(3000, '[') + std::string(3000, ']'));
    }
    if (i == 500) texts.push_back(tricky);
    if (i == 501) texts.push_back(deep);
  }
  ResultSlots slots(texts.size(), false);
  for (std::size_t index = 0; index < texts.size(); ++index) {
    if (!texts[index].empty()) fillAnswer(slots, index, texts[index]);
  }
  const Result<std::string> alone = test::resultText(slots);
  ASSERT_TRUE(alone);
  for (const std::size_t threads :
       {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{8}}) {
    SCOPED_TRACE(threads);
    const Result<std::string> together = test::resultText(slots, threads);
    ASSERT_TRUE(together);
    EXPECT_TRUE(*together == *alone);
    std::size_t calls = 0;
    Result<void> written = slots.finish(
        [&](std::string_view) -> Result<void> {
          if (++calls == 3) return fail("disk full");
          return {};
        },
        threads);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text, "disk full");
    EXPECT_EQ(calls, 3u);
  }
}

// Each slot comes out as its value indented alone at the slot's depth,
// whether it was kept copied or as it was read.
TEST(ResultSlots, LaysOutEachSlotAsItsValue) {
  std::vector<std::string> texts = {
      R"({"b": [], "a": {}, "c": [{}, [[]], {"x": [1, {"y": null}]}]})",
      R"(["{}[],:\"\\", "\u2028\u0001<&>", "a\\", "\"", 1e300, -0, true])",
      R"({"": "", "\u0000": {"k": "v: [1, 2]"}, "é": [false]})",
      std::string(40, '[') + "1" + std::string(40, ']'),
  };
  // Larger than what is copied, so that it is kept as it was read, with
  // large members out of order in it.
  std::string large = R"({"z": ")" + std::string(70000, 'z') + R"(", "a": [)";
  for (int i = 0; i < 40000; ++i) {
    large += R"({"k": [1, {"z": "x,y:{"}], "e": {}},)";
  }
  large += "[]]}";
  texts.push_back(large);
  const std::filesystem::path folder =
      std::filesystem::path(JSONBATCH_TEST_DATA_DIR) / "json_conformance" / "y";
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream file(entry.path(), std::ios::binary);
    texts.emplace_back(std::istreambuf_iterator<char>(file),
                       std::istreambuf_iterator<char>());
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 80));
    const json::Value value = parseJson(text);
    ResultSlots list(1, false);
    fillAnswer(list, 0, text);
    EXPECT_EQ(joined(list), "{\n\t\"data\": [\n\t\t" +
                                test::indentedJson(value, 2) + "\n\t]\n}");
    ResultSlots alone(1, true);
    fillAnswer(alone, 0, text);
    EXPECT_EQ(joined(alone), test::indentedJson(value));
  }
}

// Slots are written a megabyte or so at a time; the first refused write
// ends it.
TEST(ResultSlots, AWriterFailureEndsTheWriting) {
  ResultSlots slots(4, false);
  for (std::size_t index = 0; index < 4; ++index) {
    fillAnswer(slots, index, "\"" + std::string(600000, 'a') + "\"");
  }
  std::size_t calls = 0;
  Result<void> written = slots.finish([&](std::string_view) -> Result<void> {
    if (++calls == 2) return fail("disk full");
    return {};
  });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text, "disk full");
  EXPECT_EQ(calls, 2u);
}

// An answer that could not be kept is a record that says so, without its
// element, and every other slot is written as always.
TEST(ResultSlots, ASlotThatCannotBeKeptIsARecordAndTheRestAsAlways) {
  ResultSlots slots(3, false, "https://h/v1");
  slots.fillUnkept(0, kUnkeptReason);
  fillAnswer(slots, 1, "1");
  // One filled already keeps what it has.
  slots.fillUnkept(1, kUnkeptReason);
  fillAnswer(slots, 2, "[2]");
  EXPECT_EQ(slots.unkeptCount(), 1u);
  EXPECT_EQ(slots.recordCount(), 1u);
  const Result<std::string> text = test::resultText(slots);
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      "{\n\t\"data\": [\n\t\t{\n\t\t\t\"index\": 0,\n\t\t\t\"error\": "
      "{\n\t\t\t\t\"status\": 0,\n\t\t\t\t\"statusString\": \"\",\n"
      "\t\t\t\t\"reason\": \"cannot store the answer: out of memory\",\n"
      "\t\t\t\t\"url\": \"https://h/v1\",\n\t\t\t\t\"json\": null\n\t\t\t}"
      "\n\t\t},\n\t\t1,\n\t\t[\n\t\t\t2\n\t\t]\n\t]\n}");
}

}  // namespace
}  // namespace jsonbatch::batch
