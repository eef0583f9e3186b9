// The run keeps slots as the text they will have in result.json and joins
// them at the end.

#include "batch/result_slots.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"

namespace jsonbatch::batch {
namespace {

json::Value parsed(std::string_view text) {
  Result<json::Value> value = json::readJson(text);
  EXPECT_TRUE(value);
  return value ? *value : json::Value();
}

SlotContent answer(std::string_view text) {
  return SlotContent(Answer{parsed(text), std::nullopt, false});
}

std::string joined(ResultSlots& slots) {
  Result<std::string> text = slots.finish();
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
  record.Error.Json = parsed(R"({"b": true, "a": 1.50})");
  ResultSlots slots(1, false);
  slots.fill(0, SlotContent(record));
  EXPECT_EQ(joined(slots),
            "{\n"
            "\t\"data\": [\n"
            "\t\t{\n"
            "\t\t\t\"index\": 0,\n"
            "\t\t\t\"error\": {\n"
            "\t\t\t\t\"status\": 0,\n"
            "\t\t\t\t\"statusString\": \"\",\n"
            "\t\t\t\t\"reason\": \"Only two methods accepted :GET, POST.\",\n"
            "\t\t\t\t\"url\": \"https://\",\n"
            "\t\t\t\t\"json\": {\n"
            "\t\t\t\t\t\"a\": 1.5,\n"
            "\t\t\t\t\t\"b\": true\n"
            "\t\t\t\t}\n"
            "\t\t\t}\n"
            "\t\t}\n"
            "\t]\n"
            "}");
}

TEST(ResultSlots, KeepsElementOrderAndTheFirstFillOfEachSlot) {
  ResultSlots slots(3, false);
  slots.fill(2, answer(R"({"name": 1, "id": 2, "Zeta": 3})"));
  slots.fill(0, answer("[]"));
  slots.fill(1, answer("null"));
  slots.fill(0, answer("\"late\""));
  EXPECT_EQ(joined(slots),
            "{\n\t\"data\": [\n\t\t[],\n\t\tnull,\n\t\t{\n"
            "\t\t\t\"Zeta\": 3,\n\t\t\t\"id\": 2,\n\t\t\t\"name\": 1\n"
            "\t\t}\n\t]\n}");
}

TEST(ResultSlots, WritesSlotZeroAloneForTheOriginalAnswer) {
  const std::pair<const char*, const char*> cases[] = {
      {"null", "null"},
      {"[]", "[]"},
      {R"([{"b": 1, "a": 2}])", "[\n\t{\n\t\t\"a\": 2,\n\t\t\"b\": 1\n\t}\n]"},
  };
  for (auto [text, expected] : cases) {
    ResultSlots slots(3, true);
    slots.fill(1, answer("\"not written\""));
    slots.fill(0, answer(text));
    slots.fill(2, answer("2"));
    EXPECT_EQ(joined(slots), expected);
  }
  ResultSlots none(0, true);
  EXPECT_EQ(joined(none), "null");
  ResultSlots empty(0, false);
  EXPECT_EQ(joined(empty), "{\n\t\"data\": []\n}");
}

// A record inside an answer keeps its member order while the answer's
// objects around it are sorted.
TEST(ResultSlots, WritesAnAnswersRecordInPlaceOfItsPlaceholder) {
  job::errorDetails details;
  details.Status = 400;
  details.StatusString = "400 Bad Request";
  details.Reason = "bad";
  details.Url = "/v1";
  details.Json = json::Value("[]");
  for (bool inData : {false, true}) {
    const char* text = inData ? R"({"data": {"z": 1, "error": null}})"
                              : R"({"z": 1, "error": null})";
    ResultSlots slots(1, true);
    slots.fill(0, SlotContent(Answer{parsed(text), details, inData}));
    const std::string record =
        "{\n\t\t\"status\": 400,\n\t\t\"statusString\": \"400 Bad "
        "Request\",\n\t\t\"reason\": \"bad\",\n\t\t\"url\": \"/v1\",\n"
        "\t\t\"json\": \"[]\"\n\t}";
    const std::string inner = "{\n\t\"error\": " + record + ",\n\t\"z\": 1\n}";
    if (!inData) {
      EXPECT_EQ(joined(slots), inner);
      continue;
    }
    std::string nested = inner;
    for (std::size_t at = nested.find('\n'); at != std::string::npos;
         at = nested.find('\n', at + 1)) {
      nested.insert(at + 1, "\t");
    }
    EXPECT_EQ(joined(slots), "{\n\t\"data\": " + nested + "\n}");
  }
}

// Writing in pieces gives the joined text exactly, whatever the slots'
// sizes: many small ones, ones larger than the blocks they are kept in,
// and slots never filled.
TEST(ResultSlots, PiecesJoinToTheSameText) {
  const std::string huge((32u << 20) + 1, 'h');
  const std::string large(300000, 'l');
  struct Case {
    const char* name;
    std::vector<std::string> strings;  // each slot a string; "" stays open
    bool origResp;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 3000; ++i) many.push_back("element " + std::to_string(i));
  const Case cases[] = {
      {"many small", many, false},
      {"large ones", {large, "x", large, large, "y"}, false},
      {"larger than a block", {"a", huge, "b"}, false},
      {"open slots", {"", "a", "", large, ""}, false},
      {"original answer", {large, "ignored"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResultSlots slots(c.strings.size(), c.origResp);
    for (std::size_t index = 0; index < c.strings.size(); ++index) {
      if (!c.strings[index].empty()) {
        slots.fill(index,
                   SlotContent(Answer{json::Value(c.strings[index]), {}, {}}));
      }
    }
    std::string pieces;
    std::size_t count = 0;
    Result<void> written =
        slots.finish([&](std::string_view piece) -> Result<void> {
          pieces += piece;
          ++count;
          return {};
        });
    ASSERT_TRUE(written);
    Result<std::string> joined = slots.finish();
    ASSERT_TRUE(joined);
    EXPECT_TRUE(pieces == *joined);
  }
}

// Slots are kept compact and indented as they are written out: every value
// must come out as the writer indents it, at the slot's depth and alone.
TEST(ResultSlots, IndentsEachSlotAsTheWriterDoes) {
  std::vector<std::string> texts = {
      R"({"b": [], "a": {}, "c": [{}, [[]], {"x": [1, {"y": null}]}]})",
      R"(["{}[],:\"\\", "\u2028\u0001<&>", "a\\", "\"", 1e300, -0, true])",
      R"({"": "", "\u0000": {"k": "v: [1, 2]"}, "é": [false]})",
      std::string(40, '[') + "1" + std::string(40, ']'),
  };
  // Larger than a write, so that it is indented in several pieces.
  std::string large = "[";
  for (int i = 0; i < 40000; ++i) {
    large += R"({"k": [1, {"z": "x,y:{"}], "e": {}},)";
  }
  large += "[]]";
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
    Result<json::Value> value = json::readJson(text);
    ASSERT_TRUE(value);
    ResultSlots list(1, false);
    list.fill(0, SlotContent(Answer{*value, std::nullopt, false}));
    std::string expected = "{\n\t\"data\": [\n\t\t";
    ASSERT_TRUE(json::writeIndented(expected, *value, 2));
    expected += "\n\t]\n}";
    EXPECT_EQ(joined(list), expected);
    ResultSlots alone(1, true);
    alone.fill(0, SlotContent(Answer{*value, std::nullopt, false}));
    std::string single;
    ASSERT_TRUE(json::writeIndented(single, *value, 0));
    EXPECT_EQ(joined(alone), single);
  }
}

// Slots are written a megabyte or so at a time; the first refused write
// ends it.
TEST(ResultSlots, AWriterFailureEndsTheWriting) {
  ResultSlots slots(4, false);
  for (std::size_t index = 0; index < 4; ++index) {
    slots.fill(index, SlotContent(Answer{
                          json::Value(std::string(600000, 'a')), {}, {}}));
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

TEST(ResultSlots, ASlotThatCannotBeEncodedFailsTheWhole) {
  ResultSlots slots(2, false);
  slots.fill(0, SlotContent(Answer{json::Value(1.0 / 0.0), {}, {}}));
  slots.fill(1, answer("1"));
  EXPECT_FALSE(slots.finish());
  ASSERT_TRUE(slots.encodingFailure());
  bool wrote = false;
  EXPECT_FALSE(slots.finish([&](std::string_view) -> Result<void> {
    wrote = true;
    return {};
  }));
  EXPECT_FALSE(wrote) << "nothing is written when a slot failed";
}

}  // namespace
}  // namespace jsonbatch::batch
