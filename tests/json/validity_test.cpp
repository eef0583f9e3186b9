// The validity check must fail a text exactly where the reader's parser
// does: what it says is what the program says of a text too deep to read.
// So it is compared with the reader on texts shallow enough to read, whole
// and in pieces, and on deeper texts with what the reader makes of them.

#include "json/validity.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "json/text_reader.h"
#include "support/json_text.h"
#include "support/text_files.h"

namespace jsonbatch::json {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The verdict in the reader's words, or "JSON".
std::string described(const std::optional<JsonFlaw>& flaw,
                      std::string_view text) {
  return flaw ? describe(*flaw, text) : "JSON";
}

// The reader's verdict: a text it refuses only because a value cannot hold
// it is JSON all the same.
std::string readerVerdict(std::string_view text) {
  const Result<Value> value = readJson(text);
  if (value) return "JSON";
  const std::string& failure = value.error().text;
  for (const char* beyondLimits :
       {"nesting deeper than", "number too large for a double"}) {
    if (failure.starts_with(beyondLimits)) return "JSON";
  }
  return failure;
}

std::string checkInPieces(std::string_view text,
                          const std::vector<std::size_t>& cuts) {
  ValidityCheck check;
  std::size_t from = 0;
  for (const std::size_t cut : cuts) {
    check.write(text.substr(from, cut - from));
    from = cut;
  }
  check.write(text.substr(from));
  return described(check.finish(), text);
}

// Whole, cut in two everywhere (or at a sample of places in a long text),
// and a byte at a time.
void expectVerdictHoweverCut(std::string_view text,
                             const std::string& expected) {
  ASSERT_EQ(checkInPieces(text, {}), expected) << "whole";
  const std::size_t step = text.size() <= 2000 ? 1 : text.size() / 200;
  for (std::size_t cut = 0; cut <= text.size(); cut += step) {
    ASSERT_EQ(checkInPieces(text, {cut}), expected) << "cut at " << cut;
  }
  std::vector<std::size_t> bytes;
  for (std::size_t cut = 1; cut < text.size() && text.size() <= 20000; ++cut) {
    bytes.push_back(cut);
  }
  ASSERT_EQ(checkInPieces(text, bytes), expected) << "byte by byte";
}

void expectAgreesWithTheReader(std::string_view text) {
  SCOPED_TRACE(text.substr(0, 80));
  expectVerdictHoweverCut(text, readerVerdict(text));
}

TEST(ValidityCheck, FailsWhereTheReaderFails) {
  const std::string texts[] = {
      // Around and between values.
      "", " \t\r\n", "\xEF\xBB\xBF{}", "\xEF\xBB", "1 2", "{} []", "[] ]",
      "\f1", "1\f", "\"a\" \"b\"", "// c\n1", "1 // c", "[1 /* c */]", "[1]/",
      "x", "]", "}", ":", ",", "\x00"s, "[\x00]"s,
      // Arrays and objects.
      "[", "[1", "[1,", "[1,]", "[,1]", "[1 2]", "[1:2]", "[1}", "[]]", "[[]",
      "{", "{\"a\"", "{\"a\":", "{\"a\":1", "{\"a\":1,", "{\"a\":1,}", "{,}",
      "{1:2}", "{\"a\" 1}", "{\"a\"::1}", "{\"a\":1]", "{\"a\":1 \"b\":2}",
      "{'a':1}", "{a:1}", "{\"a\":}", "{}x", "[[[]]] ", "{\"a\":{}}}",
      R"({"a":{"b":[1,{"c":null,"d":[true,false]}],"e":""},"f":-0.5e-3})",
      // Literals, whole and cut short, near and far from the text's end.
      "t", "tr", "tru", "true", "truex", "trUe", "[t]", "[tr]", "[tru]",
      "[trux]", "[tx]", "[true]", "[truex]", "f", "fa", "fals", "falsx",
      "false", "fAlse", "[f]", "[fals]", "[falsx]", "[falsex]", "[fx]", "n",
      "nu", "nul", "nulx", "null", "nulll", "Null", "[n[", "n[{x", "[nul,1]",
      "[null,nul]", "{\"t\":t8ue}", "{\"a\":t,1}", "nulf", "[f]  ",
      // Numbers.
      "-", "-x", "[-]", "[-x]", "-0", "-01", "01", "[01]", "00", "1.", "1.x",
      "[1.]", "[1.x]", "1.5", "1.5e", "1e", "1e+", "1e-x", "1ex", "[1e]",
      "[1e+]", "1E5", "1e05", "[1e5,2]", "1x", "[1x]", "0.", "[0.]", "-.5",
      ".5", "+1", "1.e5", "0e", "0e1", "-0.0e-0", "0x10", "1.5.5", "1e5e5",
      "18446744073709551615.", "18446744073709551616.",
      "18446744073709551615.x", "18446744073709551616.x",
      "-9223372036854775808.", "-9223372036854775809.",
      "123456789012345678901234.", "123456789012345678901234.5e",
      "123456789012345678901234e", "[123456789012345678901234.]",
      // An integer part beyond 64 bits says nothing of the numbers after it.
      "[1210123456123453394590,0.", "[18446744073709551616,0.",
      "[18446744073709551616,1.", "[-9223372036854775809,-0.",
      "[123456789012345678901234.5,0.", "[123456789012345678901234e1,0.",
      "{\"a\":123456789012345678901234,\"b\":0.",
      "[123456789012345678901234,0.e", "[123456789012345678901234,0e",
      "[1e0000000000000000000001, 1e99999999999, -1e-99999999999]",
      "[1e400, 1e400,]", "[1.5e308, 1e309]",
      // Long enough for Boost's own way with numbers of many digits.
      "[12345678901234567890123456789012345.678901234567890123456789]",
      "[12345678901234567890123456789012345.x12345678901234567890123456789]",
      "[-12345678901234567890123456789012345e+1234567890123456789012345]",
      "[-x2345678901234567890123456789012345678901234567890123456789]",
      "[0.12345678901234567890123456789012345678901234567890123456789]",
      "[0.x2345678901234567890123456789012345678901234567890123456789]",
      "[1234567890123456.1234567890123456789e1234567890123456789012]",
      "[-1234567.1234567890123456789e-1234567890123456789012345678]",
      // Strings and names.
      "\"", "\"abc", "\"a\\", "\"a\\x\"", "\"\\'\"", "\"\\U0041\"", "\"\\/\"",
      "\"a\x01b\"", "\"a\tb\"", "\"\x1f\"", "\"\x7f\"", "\"\xff\xfe\"",
      "\"caf\xC3\" \xE2\x82", "{\"a\x01\":1}", "{\"\\q\":1}", "\"\\", "\"\\u",
      "\"\\u1", "\"\\u12", "\"\\u123", "\"\\u1234", "\"\\u1234\"", "\"\\u\"",
      "\"\\u12\"", "\"\\u12Z4\"", "\"\\uZ\"", "\"\\u00e9\"", "\"\\uD800\"",
      "\"\\uD800\\uDC00\"", "\"\\uDC00\\uD800\"", "\"\\uD800\\uD800\\uDC00\"",
      "\"\\uD800\\u0041\"", "\"\\uD800\\uDC0\"", R"(["\u202+\u2029"])",
      R"({"\u006}\n":1})", R"(["\ud800" x])", R"(["\ud800\u12G4"])",
      R"(["\ud83d\ude00", "\uD83D\uDE0"])", R"(["\\ud800", "\\\ud800"])",
      // Bad digits of an escape with the whole escape in hand, and without.
      R"(["\uZ234 and then some more text"])",
      R"(["\u1Z34 and then some more text"])",
      R"(["\u12Z4 and then some more text"])",
      R"(["\u123Z and then some more text"])",
      R"(["\uZZ34 and then some more text"])",
      R"(["\uZ2Z4 and then some more text"])",
      R"(["\uZZZZ and then some more text"])",
      R"(["\u1ZZZ and then some more text"])",
      R"(["\uD800\uZ234 and then some more text"])",
      R"(["\uD800\uDCZ4 and then some more text"])",
      R"(["\uD800\uD800\u12Z4 and then some more text"])", "[\"\\u1Z34\"]",
      "[\"\\u1Z34\"]  ", "[\"\\u1Z34\"]   ", "[\"\\u1Z34 \"]   ", "\"\\u1Z",
      "\"\\u1Z3", "\"\\uZ"};
  for (const std::string& text : texts) expectAgreesWithTheReader(text);
}

// Boost reads escapes through a window of 4,096 bytes that moves on where
// it ends; an escape close to its end is read byte by byte, which places a
// bad digit elsewhere. Escapes around each end of the first two windows,
// behind a pair of surrogates, which moves the window as one escape.
TEST(ValidityCheck, PlacesABadEscapeAsTheReaderDoesAtEveryWindowEdge) {
  const std::string badEscapes[] = {R"(\u1Z34)", R"(\uZ2Z4)", R"(\u123Z)"};
  for (const std::string& bad : badEscapes) {
    for (const std::string_view before : {"", R"(\ud83d\ude00)", "\\n"}) {
      for (const std::size_t window : {4096U, 8192U}) {
        for (std::size_t gap = window - 24; gap <= window + 4; ++gap) {
          std::string text = "[\"\\n";
          text.append(gap - before.size(), 'a');
          text += before;
          text += bad;
          text.append(30, 'b');
          text += "\"]";
          SCOPED_TRACE(fmt::format("{} after {} {}", bad, gap, before));
          const std::string expected = readerVerdict(text);
          ASSERT_NE(expected, "JSON");
          ASSERT_EQ(checkInPieces(text, {}), expected);
          ASSERT_EQ(checkInPieces(text, {text.size() / 2, text.size() - 20}),
                    expected);
        }
      }
    }
  }
}

TEST(ValidityCheck, AgreesWithTheReaderOnEveryConformanceText) {
  const fs::path folder =
      fs::path(JSONBATCH_TEST_DATA_DIR) / "json_conformance";
  std::vector<fs::path> paths;
  for (const char* kind : {"y", "n", "i"}) {
    for (const auto& entry : fs::directory_iterator(folder / kind)) {
      paths.push_back(entry.path());
    }
  }
  ASSERT_GE(paths.size(), 200U);
  std::sort(paths.begin(), paths.end());
  for (const fs::path& path : paths) {
    SCOPED_TRACE(path.filename().string());
    const std::string text = test::readFile(path);
    const std::string expected = readerVerdict(text);
    if (path.filename().string().starts_with("y_")) {
      EXPECT_EQ(expected, "JSON");
    }
    expectVerdictHoweverCut(text, expected);
  }
}

// Deeper than the reader holds, the reader hands the rest of the text to
// the check where it stops, with the levels open there: what it says must
// be what the check says of the whole text from its start.
TEST(ValidityCheck, TakesOverFromTheReaderBeyondItsDepth) {
  const std::size_t deeper = maxJsonDepth + 1;
  const std::string arrays = test::repeated(deeper, "[");
  const std::string mixed = test::repeated(deeper, "[{\"a\":");
  const struct {
    std::string text;
    std::string failure;
  } cases[] = {
      {arrays, "unexpected end of text at offset 10001"},
      {test::repeated(100000, "["), "unexpected end of text at offset 100000"},
      {test::repeated(50000, "[{\"\":"),
       "unexpected end of text at offset 250000"},
      {arrays + test::repeated(deeper, "]"),
       "nesting deeper than 10000 levels at offset 10000"},
      {arrays + "1" + test::repeated(deeper, "]") + "x",
       "unexpected text after the value at offset 20003"},
      {arrays + test::repeated(deeper, "]") + " ]",
       "unexpected text after the value at offset 20003"},
      {arrays + "x", "syntax error at offset 10001"},
      {arrays + test::repeated(deeper - 1, "]") + "}",
       "syntax error at offset 20001"},
      {arrays + "\"\\u12Z4 and then some\"" + test::repeated(deeper, "]"),
       "invalid \\u escape at offset 10005"},
      {arrays + "[tru]" + test::repeated(deeper, "]"),
       "syntax error at offset 10002"},
      {mixed + "1" + test::repeated(deeper, "}]"),
       "nesting deeper than 10000 levels at offset 30000"},
      {mixed + "1" + test::repeated(deeper, "]}"),
       "syntax error at offset 60007"},
      {mixed + "1" + test::repeated(deeper - 1, "}]") + "}}",
       "syntax error at offset 80008"},
      {mixed + "[nul" + test::repeated(deeper, "}]"),
       "syntax error at offset 60007"},
      {mixed + "1e" + test::repeated(deeper, "}]"),
       "syntax error at offset 60008"},
      {arrays + "123456789012345678901234,0.", "syntax error at offset 10028"},
      {arrays + "123456789012345678901234,1.5e",
       "unexpected end of text at offset 10030"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(c.text.size() -
                               std::min<std::size_t>(c.text.size(), 40)));
    const Result<Value> value = readJson(c.text);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().text, c.failure);
    EXPECT_EQ(readerVerdict(c.text), checkInPieces(c.text, {}));
    // Cut on the way down, at the limit, and on the way up.
    for (const std::size_t cut :
         {std::size_t{9000}, std::size_t{30000}, c.text.size() - 3}) {
      TextReader reader;
      reader.reset();
      const std::string_view text = c.text;
      reader.write(text.substr(0, std::min(cut, text.size())));
      reader.write(text.substr(std::min(cut, text.size())));
      const Result<TextDocument> inPieces = reader.finish();
      ASSERT_FALSE(inPieces.has_value());
      EXPECT_EQ(inPieces.error().text, c.failure) << "cut at " << cut;
    }
  }
}

// Ten million open brackets are a plain failure: no stack is exhausted and
// the memory kept is a bit per level.
TEST(ValidityCheck, EndsAnyDepthWithAPlainFailure) {
  const std::string text(10000000, '[');
  const Result<Value> value = readJson(text);
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().text, "unexpected end of text at offset 10000000");
  std::string closed = text;
  closed += "1";
  closed.append(text.size(), ']');
  EXPECT_EQ(checkInPieces(closed, {}), "JSON");
  EXPECT_EQ(checkInPieces(closed, {closed.size() / 2}), "JSON");
}

TEST(OpenLevels, KeepsEachLevelsKindAcrossWordBoundaries) {
  OpenLevels levels;
  // The second round finds the bits of the first in place.
  for (std::uint64_t round = 0; round < 2; ++round) {
    const auto kindAt = [&](std::uint64_t level) {
      return (level + round) % 3 == 0 ? Container::object : Container::array;
    };
    for (std::uint64_t i = 0; i < 300; ++i) levels.push(kindAt(i));
    for (std::uint64_t i = 300; i-- > 0;) {
      ASSERT_EQ(levels.size(), i + 1);
      ASSERT_EQ(levels.top(), kindAt(i));
      levels.pop();
    }
    EXPECT_TRUE(levels.empty());
  }
}

}  // namespace
}  // namespace jsonbatch::json
