/*
 * Checks that the text reader and the tree reader agree on the kind of the same JSON text, for all
 * six JSON kinds, and that both results are given the expected name.
 */
#include "json/kind_name.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "json/reader.h"

namespace jsonbatch::json {
namespace {

// A kept value is named as the same value decoded would be.
TEST(KindName, NamesAKeptValueAsItsDecodedValue) {
  const std::pair<std::string_view, std::string_view> texts[] = {
      {"null", "null"},       {"true", "a boolean"},
      {"-1.5e3", "a number"}, {R"("x")", "a string"},
      {"[1]", "a list"},      {R"({"a": 1})", "an object"},
  };
  for (const auto& [text, name] : texts) {
    // A new reader for each text, so nothing kept from one kind can affect the next.
    TextReader reader;
    reader.reset();
    reader.write(text);
    Result<TextDocument> kept = reader.finish();
    ASSERT_TRUE(kept) << text;
    Result<Value> decoded = readJson(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(valueKind(kept->kind), decoded->kind()) << text;
    EXPECT_EQ(kindName(kept->kind), name) << text;
    EXPECT_EQ(jsonbatch::kindName(decoded->kind()), name) << text;
  }
}

}  // namespace
}  // namespace jsonbatch::json
