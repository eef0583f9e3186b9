// Reads every text under data/json_conformance: y_ texts must be read, and
// read back the same from both writers' output; n_ texts must be refused
// with a failure text; i_ texts are left open by our rules and must only be
// handled without a crash.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/text_reader.h"
#include "json/writer.h"
#include "support/json_same.h"
#include "support/json_text.h"
#include "support/text_files.h"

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

// File names are already identifiers apart from their extension.
std::string testName(const testing::TestParamInfo<fs::path>& info) {
  return info.param.stem().string();
}

void expectWritersRoundTrip(const Value& value) {
  for (const bool indented : {false, true}) {
    std::string text;
    const Result<void> written = writeCompact(text, value);
    ASSERT_TRUE(written.has_value()) << written.error().text;
    if (indented) text = test::indentedText(text);
    const Result<Value> reread = readJson(text);
    ASSERT_TRUE(reread.has_value()) << reread.error().text;
    EXPECT_EQ(test::jsonDifference(value, *reread), "")
        << (indented ? "indented" : "compact");
  }
}

// The same for `text` read as answers are read, in the pieces that `cuts`
// make: the compact text it comes to, or its failure.
std::string readInPieces(std::string_view text,
                         const std::vector<std::size_t>& cuts) {
  TextReader reader;
  reader.reset();
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    reader.write(text.substr(from, cut - from));
    from = cut;
  }
  reader.write(text.substr(from));
  Result<TextDocument> read = reader.finish();
  if (!read) return "failure: " + read.error().text;
  return read->text.text(read->root);
}

// A body arrives cut wherever the network cut it; what it reads as must not
// depend on that: not the text it comes to, which is the compact text of the
// value the whole text reads as, and not a failure's text and offset.
void expectSameHoweverCut(const std::string& text) {
  const std::string whole = test::readOutcome(readJson(text));
  // Every cut in two for a short text, a sample of them for a long one.
  const std::size_t step = text.size() <= 3000 ? 1 : text.size() / 300;
  for (std::size_t cut = 0; cut <= text.size(); cut += step) {
    ASSERT_EQ(readInPieces(text, {cut}), whole) << "cut at " << cut;
  }
  std::vector<std::size_t> bytes;
  for (std::size_t cut = 1; cut < text.size() && text.size() <= 20000; ++cut) {
    bytes.push_back(cut);
  }
  ASSERT_EQ(readInPieces(text, bytes), whole) << "byte by byte";
  std::vector<std::size_t> irregular;
  for (std::size_t cut = 3, gap = 1; cut < text.size();
       gap = gap * 7 % 23 + 1) {
    irregular.push_back(cut);
    cut += gap;
  }
  ASSERT_EQ(readInPieces(text, irregular), whole) << "irregular pieces";
}

class Accepted : public testing::TestWithParam<fs::path> {};
class Refused : public testing::TestWithParam<fs::path> {};
class LeftOpen : public testing::TestWithParam<fs::path> {};

TEST_P(Accepted, ReadsAndRoundTrips) {
  ASSERT_TRUE(GetParam().filename().string().starts_with("y_"));
  const Result<Value> value = readJson(test::readFile(GetParam()));
  ASSERT_TRUE(value.has_value()) << value.error().text;
  expectWritersRoundTrip(*value);
}

TEST_P(Refused, FailsWithAText) {
  ASSERT_TRUE(GetParam().filename().string().starts_with("n_"));
  const Result<Value> value = readJson(test::readFile(GetParam()));
  ASSERT_FALSE(value.has_value());
  EXPECT_NE(value.error().text, "");
}

TEST_P(LeftOpen, NeitherCrashesNorLosesTheValue) {
  ASSERT_TRUE(GetParam().filename().string().starts_with("i_"));
  const Result<Value> value = readJson(test::readFile(GetParam()));
  if (value) {
    expectWritersRoundTrip(*value);
  } else {
    EXPECT_NE(value.error().text, "");
  }
}

class AnyText : public testing::TestWithParam<fs::path> {};

TEST_P(AnyText, ReadsTheSameInPiecesAsWhole) {
  expectSameHoweverCut(test::readFile(GetParam()));
}

std::vector<fs::path> allTexts() {
  std::vector<fs::path> texts;
  for (const char* kind : {"y", "n", "i"}) {
    for (fs::path& path : textsIn(kind)) texts.push_back(std::move(path));
  }
  return texts;
}

INSTANTIATE_TEST_SUITE_P(JsonConformance, AnyText,
                         testing::ValuesIn(allTexts()), testName);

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
