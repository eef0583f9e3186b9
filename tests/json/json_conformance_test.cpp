// Reads every text under data/json_conformance: y_ texts must be read, and
// read back the same from both writers' output; n_ texts must be refused
// with a failure text; i_ texts are left open by our rules and must only be
// handled without a crash.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "support/json_same.h"

namespace jsonbatch::json {
namespace {

namespace fs = std::filesystem;

const fs::path& conformanceFolder() {
  static const fs::path folder =
      fs::path(JSONBATCH_TEST_DATA_DIR) / "json_conformance";
  return folder;
}

std::vector<fs::path> textsIn(const char* kind) {
  std::vector<fs::path> texts;
  const fs::path folder = conformanceFolder() / kind;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    texts.push_back(entry.path());
  }
  std::sort(texts.begin(), texts.end());
  return texts;
}

std::string contentsOf(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file),
          std::istreambuf_iterator<char>()};
}

// File names are already identifiers apart from their extension.
std::string testName(const testing::TestParamInfo<fs::path>& info) {
  return info.param.stem().string();
}

void expectWritersRoundTrip(const Value& value) {
  for (const bool indented : {false, true}) {
    std::string text;
    const Result<void> written =
        indented ? writeIndented(text, value) : writeCompact(text, value);
    ASSERT_TRUE(written.has_value()) << written.error().text;
    const Result<Value> reread = readJson(text);
    ASSERT_TRUE(reread.has_value()) << reread.error().text;
    EXPECT_EQ(test::jsonDifference(value, *reread), "")
        << (indented ? "indented" : "compact");
  }
}

class Accepted : public testing::TestWithParam<fs::path> {};
class Refused : public testing::TestWithParam<fs::path> {};
class LeftOpen : public testing::TestWithParam<fs::path> {};

TEST_P(Accepted, ReadsAndRoundTrips) {
  ASSERT_TRUE(GetParam().filename().string().starts_with("y_"));
  const Result<Value> value = readJson(contentsOf(GetParam()));
  ASSERT_TRUE(value.has_value()) << value.error().text;
  expectWritersRoundTrip(*value);
}

TEST_P(Refused, FailsWithAText) {
  ASSERT_TRUE(GetParam().filename().string().starts_with("n_"));
  const Result<Value> value = readJson(contentsOf(GetParam()));
  ASSERT_FALSE(value.has_value());
  EXPECT_NE(value.error().text, "");
}

TEST_P(LeftOpen, NeitherCrashesNorLosesTheValue) {
  ASSERT_TRUE(GetParam().filename().string().starts_with("i_"));
  const Result<Value> value = readJson(contentsOf(GetParam()));
  if (value) {
    expectWritersRoundTrip(*value);
  } else {
    EXPECT_NE(value.error().text, "");
  }
}

INSTANTIATE_TEST_SUITE_P(JsonConformance, Accepted,
                         testing::ValuesIn(textsIn("y")), testName);
INSTANTIATE_TEST_SUITE_P(JsonConformance, Refused,
                         testing::ValuesIn(textsIn("n")), testName);
INSTANTIATE_TEST_SUITE_P(JsonConformance, LeftOpen,
                         testing::ValuesIn(textsIn("i")), testName);

// A missing or misplaced folder would otherwise pass with no tests at all.
TEST(JsonConformance, HasTextsOfEveryKind) {
  EXPECT_GE(textsIn("y").size(), 100U);
  EXPECT_GE(textsIn("n").size(), 100U);
  EXPECT_GE(textsIn("i").size(), 1U);
}

}  // namespace
}  // namespace jsonbatch::json
