#include "job/records.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>

namespace jsonbatch::job {
namespace {

template <class Record>
std::string written(const Record& record, std::size_t depth = 0) {
  std::string out;
  Result<void> result = writeRecord(out, record, depth);
  EXPECT_TRUE(result.has_value()) << result.error().text;
  return out;
}

std::string writtenSlot(const Slot& slot, std::size_t depth = 0) {
  std::string out;
  Result<void> result = writeSlot(out, slot, depth);
  EXPECT_TRUE(result.has_value()) << result.error().text;
  return out;
}

// Members keep the declared order, which is not the order of their names:
// "path" after "message" and "status" after "error" if they were sorted.
TEST(Records, ErrorRecordsKeepTheirMemberOrder) {
  EXPECT_EQ(written(errorDetails{"/v1/items", "[1]"}),
            "{\n"
            "\t\"path\": \"/v1/items\",\n"
            "\t\"message\": \"[1]\"\n"
            "}");
  EXPECT_EQ(written(errorStruct{"", "dial tcp: i/o timeout", {}}),
            "{\n"
            "\t\"status\": \"\",\n"
            "\t\"error\": \"dial tcp: i/o timeout\"\n"
            "}");
  EXPECT_EQ(
      written(errorStruct{
          "400 Bad Request", "bad", {{"/a", "[]"}, {"/b", "[{\"x\":1}]"}}}),
      "{\n"
      "\t\"status\": \"400 Bad Request\",\n"
      "\t\"error\": \"bad\",\n"
      "\t\"details\": [\n"
      "\t\t{\n"
      "\t\t\t\"path\": \"/a\",\n"
      "\t\t\t\"message\": \"[]\"\n"
      "\t\t},\n"
      "\t\t{\n"
      "\t\t\t\"path\": \"/b\",\n"
      "\t\t\t\"message\": \"[{\\\"x\\\":1}]\"\n"
      "\t\t}\n"
      "\t]\n"
      "}");
}

TEST(Records, ResultHoldsEveryKindOfSlotInOrder) {
  resultStruct result;
  result.data.emplace_back(
      json::Value(json::Object{{"b", 1.0}, {"a", json::Array{true, "x"}}}));
  result.data.emplace_back(errorStruct{
      "429 Too Many Requests", "too many", {{"/v1/items", "[{\"code\":1}]"}}});
  result.data.emplace_back(std::monostate{});
  result.data.emplace_back(errorStruct{"", "dial tcp: i/o timeout", {}});
  result.data.emplace_back(json::Value(json::Object{}));
  result.data.emplace_back(json::Value(json::Array{}));
  result.data.emplace_back(json::Value(-2.5));

  // A value's own object members are in byte order of their names, as
  // everywhere else the program writes a value.
  EXPECT_EQ(written(result),
            "{\n"
            "\t\"data\": [\n"
            "\t\t{\n"
            "\t\t\t\"a\": [\n"
            "\t\t\t\ttrue,\n"
            "\t\t\t\t\"x\"\n"
            "\t\t\t],\n"
            "\t\t\t\"b\": 1\n"
            "\t\t},\n"
            "\t\t{\n"
            "\t\t\t\"status\": \"429 Too Many Requests\",\n"
            "\t\t\t\"error\": \"too many\",\n"
            "\t\t\t\"details\": [\n"
            "\t\t\t\t{\n"
            "\t\t\t\t\t\"path\": \"/v1/items\",\n"
            "\t\t\t\t\t\"message\": \"[{\\\"code\\\":1}]\"\n"
            "\t\t\t\t}\n"
            "\t\t\t]\n"
            "\t\t},\n"
            "\t\tnull,\n"
            "\t\t{\n"
            "\t\t\t\"status\": \"\",\n"
            "\t\t\t\"error\": \"dial tcp: i/o timeout\"\n"
            "\t\t},\n"
            "\t\t{},\n"
            "\t\t[],\n"
            "\t\t-2.5\n"
            "\t]\n"
            "}");
  EXPECT_EQ(written(resultStruct{}), "{\n\t\"data\": []\n}");
}

TEST(Records, NestedRecordsFollowTheEnclosingDepth) {
  EXPECT_EQ(written(errorDetails{"/p", "m"}, 2),
            "{\n"
            "\t\t\t\"path\": \"/p\",\n"
            "\t\t\t\"message\": \"m\"\n"
            "\t\t}");
  EXPECT_EQ(writtenSlot(json::Value(json::Array{1.0}), 1), "[\n\t\t1\n\t]");
  EXPECT_EQ(writtenSlot(std::monostate{}, 3), "null");
}

TEST(Records, StringsAreEscapedAsInAnyValue) {
  struct Case {
    std::string text;
    std::string_view json;
  };
  const Case cases[] = {
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"line\nbreak\ttab", R"("line\nbreak\ttab")"},
      {"<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {std::string("nul\0byte", 8), R"("nul\u0000byte")"},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const std::string j(c.json);
    EXPECT_EQ(written(errorStruct{c.text, c.text, {{c.text, c.text}}}),
              "{\n\t\"status\": " + j + ",\n\t\"error\": " + j +
                  ",\n\t\"details\": [\n\t\t{\n\t\t\t\"path\": " + j +
                  ",\n\t\t\t\"message\": " + j + "\n\t\t}\n\t]\n}");
  }
}

TEST(Records, FailureLeavesTheOutputAsItWas) {
  const json::Value notFinite(std::numeric_limits<double>::infinity());
  resultStruct result;
  result.data.emplace_back(errorStruct{"", "first", {}});
  result.data.emplace_back(json::Value(json::Array{1.0, notFinite}));

  std::string out = "before";
  Result<void> record = writeRecord(out, result, 0);
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error().text, "the number inf has no JSON form");
  EXPECT_EQ(out, "before");

  Result<void> slot = writeSlot(out, result.data[1], 1);
  ASSERT_FALSE(slot.has_value());
  EXPECT_EQ(out, "before");
}

}  // namespace
}  // namespace jsonbatch::job
