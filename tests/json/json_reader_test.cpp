#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/static_resource.hpp>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "json/text_reader.h"
#include "json/writer.h"
#include "support/json_text.h"

namespace jsonbatch::json {
namespace {

using test::parseJson;

constexpr std::string_view replacement = "\xEF\xBF\xBD";

Value str(std::string_view text) { return Value(text); }

// The same for `text` read in the pieces `pieces` as answers are read.
std::string readInPieces(const std::vector<std::string_view>& pieces) {
  TextReader reader;
  reader.reset();
  for (std::string_view piece : pieces) reader.write(piece);
  Result<TextDocument> read = reader.finish();
  if (!read) return "failure: " + read.error().text;
  return read->text.text(read->root);
}

// A string body of `count` escapes and a few bytes between them, with no
// sixteen bytes anywhere free of a backslash.
std::string repeatedEscapes(std::size_t count) {
  std::string body;
  for (std::size_t i = 0; i < count; ++i) body += R"(<a\"x\">\n)";
  return body;
}

// --- Valid and invalid texts -----------------------------------------------

struct ValidCase {
  std::string text;
  Value expected;
};

TEST(JsonReader, ReadsValidTexts) {
  const ValidCase cases[] = {
      {" \t\r\n{\"a\": [1, true, false, null, \"x\"], \"b\": {}} \n",
       Object{{"a", Array{1.0, true, false, nullptr, "x"}}, {"b", Object{}}}},
      {"[]", Array{}},
      {"\"\"", ""},
      {"-1.5e+2", -150.0},
      {R"("\"\\\/\b\f\n\r\t\u0041\u00e9\u20AC")",
       "\"\\/\b\f\n\r\tA\xC3\xA9\xE2\x82\xAC"},
      // A pair of escaped surrogates is one code point, U+1F600 here.
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
  };
  for (const ValidCase& c : cases) {
    EXPECT_EQ(parseJson(c.text), c.expected) << c.text;
  }
}

struct InvalidCase {
  std::string text;
  std::string_view failure;
};

// The same failure however the text arrives, cut in two anywhere or a byte
// at a time, as an answer is read.
void expectSameFailureHoweverCut(const InvalidCase& c) {
  const std::string failure = "failure: " + std::string(c.failure);
  const std::string_view text = c.text;
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    EXPECT_EQ(readInPieces({text.substr(0, cut), text.substr(cut)}), failure)
        << c.text << " cut at " << cut;
  }
  std::vector<std::string_view> bytes;
  for (std::size_t at = 0; at < text.size(); ++at) {
    bytes.push_back(text.substr(at, 1));
  }
  EXPECT_EQ(readInPieces(bytes), failure) << c.text << " byte by byte";
}

TEST(JsonReader, RefusesInvalidTextsSayingWhatAndWhere) {
  const InvalidCase cases[] = {
      {"", "unexpected end of text at offset 0"},
      {" \r\n\t", "unexpected end of text at offset 4"},
      {"\xEF\xBB\xBF{}", "unexpected byte-order mark at offset 0"},
      {"[1,2", "unexpected end of text at offset 4"},
      {"[1,]", "syntax error at offset 3"},
      {R"({"a":1,})", "syntax error at offset 7"},
      {"01", "unexpected text after the value at offset 1"},
      {"[-01]", "syntax error at offset 3"},
      {"\"a\x01\"", "syntax error at offset 2"},
      {"\"a\tb\"", "syntax error at offset 2"},
      {"\"a\nb\"", "syntax error at offset 2"},
      {"1 2", "unexpected text after the value at offset 2"},
      {"{} []", "unexpected text after the value at offset 3"},
      {"// note\n1", "syntax error at offset 0"},
      {"[1 /* note */]", "syntax error at offset 3"},
      {"{'a':1}", "syntax error at offset 1"},
      {"[NaN]", "syntax error at offset 1"},
      {"+1", "syntax error at offset 0"},
      {"[.5]", "syntax error at offset 1"},
      {"[1.]", "syntax error at offset 3"},
      {"\"\\x\"", "syntax error at offset 2"},
      {"\"\\u12G4\"", "invalid \\u escape at offset 5"},
      {"\"abc", "unexpected end of text at offset 4"},
      // After an escaped lone surrogate is accepted, later errors still show.
      {R"(["\ud800" x])", "syntax error at offset 10"},
      {R"(["\ud800\u12G4"])", "invalid \\u escape at offset 12"},
  };
  for (const InvalidCase& c : cases) {
    Result<Value> value = readJson(c.text);
    ASSERT_FALSE(value.has_value()) << c.text;
    EXPECT_EQ(value.error().text, c.failure) << c.text;
    expectSameFailureHoweverCut(c);
  }
}

// Texts whose tokens a reader could read differently when they are cut:
// literals, escapes and the escape after them, and numbers, each cut
// everywhere, valid or not, read as answers are as the whole text reads.
TEST(TextReader, ReadsEveryCutOfTokensAsTheWholeText) {
  const std::string texts[] = {
      "[tru]",
      "[trux]",
      "[true,fals]",
      "[nul,1]",
      "{\"t\":t8ue}",
      "nulf",
      // A bracket or comma inside a literal's reach.
      "[n[{x]",
      "{\"a\":t,1}",
      "[f]  ",
      R"(["\u202+\u2029"])",
      R"({"\u006}\n":1})",
      R"(["\ud800\ud800"])",
      R"(["\udc00\ud800", "x"])",
      R"(["\ud800\u0041"])",
      R"(["\ud83d\ude00", "\uD83D\uDE0"])",
      R"(["\\ud800", "\\\ud800"])",
      "[1e1234567890, -1e-00000000001234567890, 2E+99999999999]",
      "[1e99999999999x]",
      "[1.5e308, 1e309]",
      "[-0, -0.0, 0e5]",
      "{\"a\": 1, \"a\": [2, {\"b\": null}]}",
      "\"caf\xC3\" \xE2\x82",
      "[\"\xF0\x9F\x98\x80\xF0\x9F\", 12345678901234567890123]",
      "  {\"k\" : \"v\\\"q\\\\\", \"e\": \"\\u00e9\\/\"}  x",
  };
  for (const std::string& text : texts) {
    // The value's compact text: what the whole text reads as.
    const std::string expected = test::readOutcome(readJson(text));
    const std::string_view whole = text;
    for (std::size_t first = 0; first <= text.size(); ++first) {
      for (std::size_t second = first; second <= text.size(); ++second) {
        ASSERT_EQ(readInPieces({whole.substr(0, first),
                                whole.substr(first, second - first),
                                whole.substr(second)}),
                  expected)
            << text << " cut at " << first << " and " << second;
      }
    }
  }
}

// Long texts, read in pieces of many sizes, with something troublesome
// somewhere in them: lone surrogates, long exponents, long strings, bad
// words and escapes cut right after their start. The text reads as the
// whole text does, a failure included, wherever in the text and the pieces
// the trouble lies.
TEST(TextReader, ReadsLongTextsInPiecesOfAnySizeAsTheWholeText) {
  const std::string_view tokens[] = {
      R"({"name": "item", "n": 12, "ok": true, "no": false, "x": null},)",
      R"(["a b", 1.5e3, -0.25, "t\"u\\v", "\u00e9\n"], )",
      R"({"deep": [[[{"e": 1E-7}]]], "s": "tfn tfn, [x]"},)",
      "\n\t {\"u\": \"\xC3\xA9\xE2\x80\xA8\"} ,",
  };
  const std::string troubles[] = {
      "",
      R"("\ud800 lone", )",
      R"("\ud83d\ude00 pair", )",
      "1e12345678901, ",
      "2E+0000000000001, ",
      R"(")" + std::string(4200, 'L') + R"(", )",
      R"(")" + repeatedEscapes(420) + R"(", )",
      "tru, ",
      "[nul]",
      R"("\u12x4", )",
      "01, ",
      "\"\x01\", ",
      // Cut right after them, a bad literal or escape would fail elsewhere
      // than in the whole text.
      "t, ",
      "n ",
      "fa, ",
      "nu,",
      R"("\u12 4", )",
      R"("\u1,", )",
      R"("\u0 \u0, ", )",
      R"("x\ ", )",
  };
  std::string prefix;
  for (std::size_t i = 0; i < 40; ++i) {
    prefix += tokens[i % std::size(tokens)];
  }
  const std::size_t sizes[] = {3, 17, 100, 4096, 5000};
  for (const std::string& trouble : troubles) {
    for (const std::size_t at :
         {std::size_t{0}, prefix.size() / 3, prefix.size()}) {
      const std::string text =
          "[" + prefix.substr(0, at) + trouble + prefix.substr(at) + "0]";
      const std::string expected = test::readOutcome(readJson(text));
      const std::string_view whole = text;
      // A split near the trouble, where the last offset before it lies in or
      // right after it.
      const std::size_t start = at + 1;
      for (std::size_t cut = start > 24 ? start - 24 : 0;
           cut < start + trouble.size() + 24 && cut <= text.size(); ++cut) {
        ASSERT_EQ(readInPieces({whole.substr(0, cut), whole.substr(cut)}),
                  expected)
            << trouble.substr(0, 40) << " at " << at << ", cut at " << cut;
      }
      for (const std::size_t size : sizes) {
        std::vector<std::string_view> pieces;
        for (std::size_t from = 0; from < text.size(); from += size) {
          pieces.push_back(std::string_view(text).substr(from, size));
        }
        ASSERT_EQ(readInPieces(pieces), expected)
            << trouble.substr(0, 40) << " at " << at << ", pieces of " << size;
      }
    }
  }
}

// A string full of short escapes cut right after any of them: whatever
// follows, a bad escape, a lone surrogate, a control byte or a byte that is
// no UTF-8, reads as in the whole text, wherever it lies, near every
// multiple of 4,096 bytes too.
TEST(TextReader, ReadsAStringFullOfShortEscapesCutAnywhere) {
  const std::string_view troubles[] = {
      R"(\x)", R"(\u12x4)", R"(\ud800x)", "\x01",
      "\xFF",  R"(\u00e9)", R"(", x)",
  };
  const std::string dense = repeatedEscapes(900);
  // Sparse escapes: one, then plain words between them.
  std::string sparse;
  for (std::size_t i = 0; i < 400; ++i)
    sparse += R"(\n alpha bravo echo kilo lima papa )";
  for (const std::string& body : {dense, sparse})
    for (const std::string_view trouble : troubles) {
      for (const std::size_t at :
           {std::size_t{1}, std::size_t{40}, std::size_t{4085},
            std::size_t{4090}, std::size_t{4093}, std::size_t{4096},
            std::size_t{4099}, std::size_t{8190}}) {
        const std::string text = R"(["a", ")" + body.substr(0, at) +
                                 std::string(trouble) + body.substr(at) +
                                 R"(", 1])";
        const std::string expected = test::readOutcome(readJson(text));
        // Cut once anywhere, many times.
        const std::string_view whole = text;
        for (std::size_t cut = 1; cut < text.size(); cut += 97) {
          ASSERT_EQ(readInPieces({whole.substr(0, cut), whole.substr(cut)}),
                    expected)
              << trouble << " at " << at << ", cut at " << cut;
        }
        for (const std::size_t size :
             {std::size_t{7}, std::size_t{100}, std::size_t{1000},
              std::size_t{4096}, std::size_t{5000}}) {
          std::vector<std::string_view> pieces;
          for (std::size_t from = 0; from < text.size(); from += size) {
            pieces.push_back(std::string_view(text).substr(from, size));
          }
          ASSERT_EQ(readInPieces(pieces), expected)
              << trouble << " at " << at << ", pieces of " << size;
        }
      }
    }
}

// A bad \u escape more than 12,000 bytes into a string crowded with
// escapes, a good one far before it, fails at its bad digit in pieces of any
// size.
TEST(TextReader, FailsABadEscapeFarIntoAStringInPiecesOfAnySize) {
  // The string's first backslash is at offset 9; escapes every few bytes.
  std::string body = repeatedEscapes(1500);
  body.insert(4091, R"(\u00e9)");
  body.insert(12278, R"(\u12x4)");
  const std::string text = R"(["a", ")" + body + R"(", 1])";
  const std::string expected = test::readOutcome(readJson(text));
  ASSERT_EQ(expected, "failure: invalid \\u escape at offset 12289");
  for (const std::size_t size : {std::size_t{3000}, std::size_t{5000},
                                 std::size_t{9000}, std::size_t{12000}}) {
    std::vector<std::string_view> pieces;
    for (std::size_t from = 0; from < text.size(); from += size) {
      pieces.push_back(std::string_view(text).substr(from, size));
    }
    EXPECT_EQ(readInPieces(pieces), expected) << "pieces of " << size;
  }
}

TEST(TextReader, StartsAfreshAfterReset) {
  TextReader reader;
  reader.reset();
  reader.write("[1, ");
  EXPECT_FALSE(reader.write("x]"));
  EXPECT_FALSE(reader.finish().has_value());
  reader.reset();
  EXPECT_EQ(reader.size(), 0U);
  reader.write("{\"b\":");
  reader.write(" \"c\", \"a\": 1}");
  EXPECT_EQ(reader.size(), 18U);
  Result<TextDocument> read = reader.finish();
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_EQ(read->text.text(read->root), R"({"a":1,"b":"c"})");
}

// --- Escaped lone surrogates -----------------------------------------------

struct StringCase {
  std::string_view body;
  std::string expected;
};

TEST(JsonReader, TurnsEscapedLoneSurrogatesIntoReplacementCharacters) {
  const std::string r(replacement);
  const StringCase cases[] = {
      {R"(\ud800)", r},
      {R"(\uDBFF)", r},
      {R"(\udc00)", r},
      {R"(a\ud800b)", "a" + r + "b"},
      {R"(\ud800\n)", r + "\n"},
      {R"(\ud800\u0041)", r + "A"},
      {R"(\udc00\ud800)", r + r},
      {R"(\ud800\ud800\udc00)", r + "\xF0\x90\x80\x80"},
      // Neither an escaped backslash nor a pair is touched.
      {R"(\\ud800 \\\ud800 \ud83d\ude00)",
       "\\ud800 \\" + r + " \xF0\x9F\x98\x80"},
  };
  // An escape at the end of the text, and far from it.
  const std::string far(32, '.');
  for (const StringCase& c : cases) {
    const std::string body(c.body);
    EXPECT_EQ(parseJson("\"" + body + "\""), str(c.expected)) << c.body;
    EXPECT_EQ(parseJson("[\"" + body + "\", \"" + far + "\"]"),
              (Array{str(c.expected), str(far)}))
        << c.body;
    EXPECT_EQ(parseJson("{\"" + body + "\": 1e2}"),
              (Object{{c.expected, 100.0}}))
        << c.body;
  }
  EXPECT_EQ(parseJson(R"(["\\ud800", 1e-99999999999, "\udfff"])"),
            (Array{"\\ud800", 0.0, str(r)}));
}

// --- Numbers ---------------------------------------------------------------

struct NumberCase {
  std::string_view literal;
  double expected;
};

TEST(JsonReaderNumber, IsTheNearestDoubleWithItsSign) {
  constexpr double denormMin = std::numeric_limits<double>::denorm_min();
  constexpr double max = std::numeric_limits<double>::max();
  const NumberCase cases[] = {
      {"0", 0.0},
      {"-0", -0.0},
      {"-0.0", -0.0},
      {"-0e5", -0.0},
      {"0.1", 0.1},
      {"1E+2", 100.0},
      {"1e23", 1e23},
      {"0.30000000000000004", 0.30000000000000004},
      // Each of these Boost's own conversion gets wrong.
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"8.0863067236109623e+24", 8.0863067236109623e+24},
      {"9.5998012756364456e-283", 9.5998012756364456e-283},
      {"1.00000000000000011102230246251565404236316680908203126",
       1.0000000000000002},
      // Found by fuzzing: Boost is two and three units in the last place
      // off, gives NaN (zero times infinity), and overflows to infinity.
      {"917.06567890123456", 917.06567890123456},
      {"944612986749428.592772593e69", 944612986749428.592772593e69},
      {"0e400", 0.0},
      {"1.7976931348623158e308", max},
      // Exactly halfway between 1 and the next double: ties go to even.
      {"1.00000000000000011102230246251565404236316680908203125", 1.0},
      // Subnormals and underflow: half the smallest subnormal is the edge.
      {"4.9e-324", denormMin},
      {"2.5e-324", denormMin},
      {"2.4703282292062328e-324", denormMin},
      {"2.4703282292062327e-324", 0.0},
      {"-2.4e-324", -0.0},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"1e-99999999999", 0.0},
      {"-0.5e-99999999999", -0.0},
      {"0e99999999999", 0.0},
      {"1.7976931348623157e308", max},
      {"-1.7976931348623158e308", -max},
      // Integers, within and beyond 64 bits.
      {"9007199254740993", 9007199254740992.0},
      {"9007199254740995", 9007199254740996.0},
      {"-9223372036854775808", -0x1p63},
      {"-9223372036854775809", -0x1p63},
      {"18446744073709551615", 0x1p64},
      {"18446744073709551616", 0x1p64},
      {"123456789012345678901234567890", 123456789012345678901234567890.0},
  };
  for (const NumberCase& c : cases) {
    const Value value = parseJson(c.literal);
    ASSERT_TRUE(value.is_double()) << c.literal;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(value.get_double()),
              std::bit_cast<std::uint64_t>(c.expected))
        << c.literal << " read as " << value.get_double();
  }
}

TEST(JsonReaderNumber, StoresOnlyDoubles) {
  const Value value = parseJson("[1, -1, 9223372036854775807, 1.5]");
  for (const Value& element : value.as_array()) {
    EXPECT_TRUE(element.is_double()) << element;
  }
}

TEST(JsonReaderNumber, TooLargeForADoubleFailsAtTheNumber) {
  const InvalidCase cases[] = {
      {"1e400", "number too large for a double at offset 0"},
      {"[0, -1e400]", "number too large for a double at offset 4"},
      {"1.7976931348623159e308", "number too large for a double at offset 0"},
      {"{\"a\": 1e99999999999}", "number too large for a double at offset 6"},
      {"[1e400, 1e500]", "number too large for a double at offset 1"},
      // The text must be JSON first: a later syntax error is reported.
      {"[1e400, ]", "syntax error at offset 8"},
  };
  for (const InvalidCase& c : cases) {
    Result<Value> value = readJson(c.text);
    ASSERT_FALSE(value.has_value()) << c.text;
    EXPECT_EQ(value.error().text, c.failure) << c.text;
    expectSameFailureHoweverCut(c);
  }
}

// --- Invalid UTF-8 -----------------------------------------------------------

struct Utf8Case {
  std::string bytes;
  std::string expected;
};

// Each byte that is not part of a valid sequence becomes one U+FFFD.
std::string replaced(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += replacement;
  return out;
}

TEST(JsonReaderUtf8, ReplacesEachBadByteInStringsAndNames) {
  const Utf8Case cases[] = {
      {"a\xC3\xA9z\xF0\x9F\x98\x80", "a\xC3\xA9z\xF0\x9F\x98\x80"},
      {"\xFF", replaced(1)},
      {"\x80\xBF", replaced(2)},
      {"\xC3", replaced(1)},
      {"\xC3(", replaced(1) + "("},
      {"\xE2\x82", replaced(2)},
      {"\xE2\x82\xE2\x82\xAC", replaced(2) + "\xE2\x82\xAC"},
      {"\xF0\x9F\x98", replaced(3)},
      // Overlong forms, an encoded surrogate, beyond U+10FFFF.
      {"\xC0\xAF", replaced(2)},
      {"\xE0\x80\xAF", replaced(3)},
      {"\xF0\x8F\xBF\xBF", replaced(4)},
      {"\xED\xA0\x80", replaced(3)},
      {"\xF4\x90\x80\x80", replaced(4)},
      {"\xF5\x80", replaced(2)},
      // A bad byte before an escape stays bad.
      {"\xC3\\n", replaced(1) + "\n"},
      {"\xE2\x82\\u00e9", replaced(2) + "\xC3\xA9"},
  };
  for (const Utf8Case& c : cases) {
    const std::string text = "{\"" + c.bytes + "\": \"" + c.bytes + "\"}";
    EXPECT_EQ(parseJson(text), (Object{{c.expected, str(c.expected)}}))
        << testing::PrintToString(c.bytes);
  }
}

// A string's text is handed on in chunks, which may split a sequence in two
// after an escape; whatever the cut, the result is the same.
TEST(JsonReaderUtf8, KeepsSequencesCutBetweenParts) {
  std::string good;
  std::string goodExpected;
  std::string bad;
  std::string badExpected;
  for (int i = 0; i < 2000; ++i) {
    good += "\xE2\x82\xAC";
    goodExpected += "\xE2\x82\xAC";
    bad += "\xE2\x82\xAC\xF0\x9F\x98";
    badExpected += "\xE2\x82\xAC" + replaced(3);
  }
  for (std::size_t pad = 0; pad < 4; ++pad) {
    const std::string start = "\\n" + std::string(pad, 'a');
    const std::string expectedStart = "\n" + std::string(pad, 'a');
    EXPECT_EQ(parseJson("\"" + start + good + "\""),
              str(expectedStart + goodExpected))
        << pad;
    EXPECT_EQ(parseJson("\"" + start + bad + "\""),
              str(expectedStart + badExpected))
        << pad;
  }
}

// --- Objects -----------------------------------------------------------------

TEST(JsonReaderObject, KeepsTheLastOfRepeatedNames) {
  const Value small = parseJson(R"({"a": 1, "b": 2, "a": {"c": [3]}})");
  EXPECT_EQ(small, (Object{{"a", Object{{"c", Array{3.0}}}}, {"b", 2.0}}));
  EXPECT_EQ(small.as_object().size(), 2U);

  // Large objects are stored as hash tables, a different path in Boost.
  std::string text = "{";
  Object expected;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "k" + std::to_string(i);
    text += "\"" + name + "\": [" + std::to_string(i) + "], ";
    expected[name] = Array{static_cast<double>(i)};
  }
  text += R"("k0": "last", "k39": "again"})";
  expected["k0"] = "last";
  expected["k39"] = "again";
  const Value large = parseJson(text);
  EXPECT_EQ(large, expected);
  EXPECT_EQ(large.as_object().size(), 40U);
}

// --- Nesting -----------------------------------------------------------------

std::string nested(std::size_t depth, std::string_view open,
                   std::string_view inner, std::string_view close) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// Walks down by the first element or member, without recursion.
std::size_t depthOf(const Value& value) {
  std::size_t depth = 0;
  for (const Value* at = &value;; ++depth) {
    if (at->is_array() && !at->get_array().empty()) {
      at = &at->get_array().front();
    } else if (at->is_object() && !at->get_object().empty()) {
      at = &at->get_object().begin()->value();
    } else {
      return at->is_array() || at->is_object() ? depth + 1 : depth;
    }
  }
}

TEST(JsonReaderNesting, ReadsTenThousandLevels) {
  EXPECT_EQ(depthOf(parseJson(nested(maxJsonDepth, "[", "", "]"))),
            maxJsonDepth);
  EXPECT_EQ(depthOf(parseJson(nested(maxJsonDepth / 2, "{\"a\":[", "1", "]}"))),
            maxJsonDepth);
}

TEST(JsonReaderNesting, RefusesDeeperNestingCleanly) {
  const std::string arrays = "nesting deeper than 10000 levels at offset 10000";
  const InvalidCase cases[] = {
      {nested(maxJsonDepth + 1, "[", "", "]"), arrays},
      // The 10,001st level opens with the 5,001st "[".
      {nested(maxJsonDepth / 2 + 1, "[{\"a\":", "1", "}]"),
       "nesting deeper than 10000 levels at offset 30000"},
      {nested(1000000, "[", "", "]"), arrays},
      // Too deep to hold, and not JSON either: that comes first.
      {std::string(1000000, '['), "unexpected end of text at offset 1000000"},
      {nested(maxJsonDepth + 1, "[", "", "]") + ",",
       "unexpected text after the value at offset 20002"},
  };
  for (const InvalidCase& c : cases) {
    Result<Value> value = readJson(c.text);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().text, c.failure);
  }
}

// Deeper than the reader holds, the rest of the text is still checked: a
// text that is not JSON fails where it stops being JSON however deep that
// is, whole and read as answers are, cut on the way down, at the limit and
// on the way up.
TEST(JsonReaderNesting, FailsBeyondItsDepthWhereTheTextStopsBeingJson) {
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
       "invalid \\u escape at offset 10006"},
      {arrays + "[tru]" + test::repeated(deeper, "]"),
       "syntax error at offset 10005"},
      {mixed + "1" + test::repeated(deeper, "}]"),
       "nesting deeper than 10000 levels at offset 30000"},
      {mixed + "1" + test::repeated(deeper, "]}"),
       "syntax error at offset 60007"},
      {mixed + "1" + test::repeated(deeper - 1, "}]") + "}}",
       "syntax error at offset 80008"},
      {mixed + "[nul" + test::repeated(deeper, "}]"),
       "syntax error at offset 60010"},
      {mixed + "1e" + test::repeated(deeper, "}]"),
       "syntax error at offset 60008"},
      {arrays + "123456789012345678901234,0.",
       "unexpected end of text at offset 10028"},
      {arrays + "123456789012345678901234,1.5e",
       "unexpected end of text at offset 10030"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(c.text.size() -
                               std::min<std::size_t>(c.text.size(), 40)));
    const Result<Value> value = readJson(c.text);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().text, c.failure);
    const std::string_view text = c.text;
    for (const std::size_t cut :
         {std::size_t{9000}, std::size_t{30000}, c.text.size() - 3}) {
      const std::size_t at = std::min(cut, text.size());
      EXPECT_EQ(readInPieces({text.substr(0, at), text.substr(at)}),
                "failure: " + c.failure)
          << "cut at " << cut;
    }
  }
}

// Ten million open brackets are a plain failure, not an exhausted stack.
TEST(JsonReaderNesting, EndsAnyDepthWithAPlainFailure) {
  const std::string text(10000000, '[');
  const Result<Value> value = readJson(text);
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().text, "unexpected end of text at offset 10000000");
  EXPECT_EQ(readInPieces({text.substr(0, 5000000), text.substr(5000000)}),
            "failure: unexpected end of text at offset 10000000");
}

// --- Texts that records are decoded from ------------------------------------

TEST(JsonReaderRecord, TellsTextsThatAreNotJsonFromJsonItCannotHold) {
  const struct {
    std::string text;
    ReadFault fault;
  } cases[] = {
      {"", ReadFault::notJson},
      {"{\"a\": 1,}", ReadFault::notJson},
      {"\xEF\xBB\xBF{}", ReadFault::notJson},
      {"{} {}", ReadFault::notJson},
      {"[1e400", ReadFault::notJson},
      {"[1e400, ]", ReadFault::notJson},
      {"{\"a\": 1e400}", ReadFault::cannotHold},
      {"{\"a\": [-1e99999999999]}", ReadFault::cannotHold},
      {nested(maxJsonDepth + 1, "[", "", "]"), ReadFault::cannotHold},
      {nested(maxJsonDepth + 1, "[", "", "]]"), ReadFault::notJson},
      {nested(maxJsonDepth + 1, "{\"a\":", "1", ""), ReadFault::notJson},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    Result<Value, ReadFailure> value = readJsonRecord(c.text);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().fault, c.fault);
    Result<Value> plain = readJson(c.text);
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(value.error().failure.text, plain.error().text);
    // A text that is not JSON is shown in part around this offset.
    if (c.fault == ReadFault::notJson) {
      EXPECT_TRUE(value.error().failure.text.ends_with(
          " at offset " + std::to_string(value.error().offset)))
          << value.error().failure.text << " / " << value.error().offset;
    }
  }
}

TEST(JsonReaderRecord, KeepsIntegerLiteralsOfTheTopLevelMembersExact) {
  const Result<Value, ReadFailure> value = readJsonRecord(
      R"({"a": 10, "b": 10.0, "c": 1e2, "d": -0, "e": -9223372036854775808,
          "f": 9223372036854775808, "g": [5], "h": {"i": 5}, "j": 1.5})");
  ASSERT_TRUE(value.has_value()) << value.error().failure.text;
  const Object& members = value->as_object();
  const struct {
    std::string_view name;
    Value expected;
  } cases[] = {
      {"a", std::int64_t{10}},
      {"b", 10.0},
      {"c", 100.0},
      {"d", std::int64_t{0}},
      {"e", std::numeric_limits<std::int64_t>::min()},
      {"f", 0x1p63},
      {"g", Array{5.0}},
      {"h", Object{{"i", 5.0}}},
      {"j", 1.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Value& got = members.at(c.name);
    EXPECT_EQ(got.kind(), c.expected.kind());
    EXPECT_EQ(got, c.expected);
  }
  // Integers only where a record's fields are: not at the top, nor in a
  // top-level list.
  for (std::string_view text : {"5", "[5]"}) {
    const Result<Value, ReadFailure> other = readJsonRecord(text);
    ASSERT_TRUE(other.has_value());
    EXPECT_FALSE(other->is_int64()) << text;
    EXPECT_FALSE(other->is_array() && other->as_array()[0].is_int64()) << text;
  }
}

// --- Storage -----------------------------------------------------------------

TEST(JsonReaderStorage, BuildsTheValueInTheGivenResource) {
  boost::json::monotonic_resource resource;
  const boost::json::storage_ptr storage(&resource);
  Result<Value> value = readJson(R"({"a": ["b", 1]})", storage);
  ASSERT_TRUE(value.has_value()) << value.error().text;
  EXPECT_EQ(value->storage().get(), &resource);
  EXPECT_EQ(value->at("a").storage().get(), &resource);
  EXPECT_EQ(*value, (Object{{"a", Array{"b", 1.0}}}));
}

TEST(JsonReaderStorage, RunningOutOfMemoryIsAFailure) {
  unsigned char buffer[64];
  boost::json::static_resource resource(buffer, sizeof buffer);
  Result<Value> value = readJson("[\"" + std::string(1000, 'x') + "\"]",
                                 boost::json::storage_ptr(&resource));
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().text, "out of memory while reading json");
}

}  // namespace
}  // namespace jsonbatch::json
