#include "job/records.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "support/json_same.h"
#include "support/json_text.h"

namespace jsonbatch::job {
namespace {

using test::parseJson;

// Every member, in declared order (not sorted: "reason" would come before
// "status"), also when 0 or empty; the element sorted within; indented at
// any depth as result.json shows it.
TEST(Records, ErrorRecordKeepsItsMemberOrderAtAnyDepth) {
  errorStruct record;
  record.Index = 3;
  record.Error.Status = 0;
  record.Error.Reason = "Post \"https://h/x\": EOF <&>";
  record.Error.Url = "https://h/x";
  record.Error.Json = parseJson(R"({"b": [true, null], "a": 1.50})");
  std::string out = "[";
  ASSERT_TRUE(writeRecord(out, record));
  EXPECT_EQ(out,
            "[{\"index\":3,\"error\":{\"status\":0,\"statusString\":\"\","
            "\"reason\":\"Post \\\"https://h/x\\\": EOF "
            "\\u003c\\u0026\\u003e\",\"url\":\"https://h/x\","
            "\"json\":{\"a\":1.5,\"b\":[true,null]}}}");
  EXPECT_EQ("[" + test::indentedText(out.substr(1), 1),
            "[{\n"
            "\t\t\"index\": 3,\n"
            "\t\t\"error\": {\n"
            "\t\t\t\"status\": 0,\n"
            "\t\t\t\"statusString\": \"\",\n"
            "\t\t\t\"reason\": \"Post \\\"https://h/x\\\": EOF "
            "\\u003c\\u0026\\u003e\",\n"
            "\t\t\t\"url\": \"https://h/x\",\n"
            "\t\t\t\"json\": {\n"
            "\t\t\t\t\"a\": 1.5,\n"
            "\t\t\t\t\"b\": [\n"
            "\t\t\t\t\ttrue,\n"
            "\t\t\t\t\tnull\n"
            "\t\t\t\t]\n"
            "\t\t\t}\n"
            "\t\t}\n"
            "\t}");
}

TEST(Records, DetailsAloneWithAScalarElementAndANegativeStatus) {
  errorDetails details;
  details.Status = -1;
  details.StatusString = "404 Not Found";
  details.Json = json::Value("[{\"annotation\":\"x\"}]");
  std::string out;
  ASSERT_TRUE(writeRecord(out, details));
  EXPECT_EQ(test::indentedText(out),
            "{\n"
            "\t\"status\": -1,\n"
            "\t\"statusString\": \"404 Not Found\",\n"
            "\t\"reason\": \"\",\n"
            "\t\"url\": \"\",\n"
            "\t\"json\": \"[{\\\"annotation\\\":\\\"x\\\"}]\"\n"
            "}");
}

// Only a value built in memory can hold a number with no JSON form; the
// failure then leaves the text as it was.
TEST(Records, AnElementWithNoJsonFormFailsAndWritesNothing) {
  errorStruct record;
  record.Error.Json = json::Value(std::numeric_limits<double>::infinity());
  std::string out = "kept";
  EXPECT_FALSE(writeRecord(out, record));
  EXPECT_EQ(out, "kept");
}

}  // namespace
}  // namespace jsonbatch::job
