/*
 * Compares the text the JSON writer produces with expected text, one byte at a time, in sections
 * for numbers, strings and whole values. Small helpers turn a value into compact or indented text,
 * and most tables are run both through the single-purpose append functions and through a whole
 * value, so the two routes cannot drift apart. Where a table would cover too little, the expected
 * text is computed separately: from printf digits for random doubles, from each piece escaped
 * alone for long strings, and level by level for deep nesting.
 */
#include <gtest/gtest.h>

#include <bit>
#include <boost/json/parse.hpp>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json/compact_text.h"
#include "json/writer.h"
#include "support/json_same.h"

namespace jsonbatch::json {
namespace {

// Writes into a fresh string and reports a failed write as a test failure, not an exception. The
// error text is read only when the check fails, since a successful result holds no error.
std::string compact(const Value& value) {
  std::string out;
  Result<void> written = writeCompact(out, value);
  EXPECT_TRUE(written.has_value()) << written.error().text;
  return out;
}

// As result.json shows it: compact text fed to the indenter.
std::string indented(const Value& value) { return test::indentedJson(value); }

// --- Numbers ---------------------------------------------------------------

struct NumberCase {
  double number;
  std::string_view text;
};

TEST(JsonWriterNumber, UsesShortestDigitsInPlainOrExponentForm) {
  // Rows cover both signs, both ends of the plain range and the extremes of double. Plain form
  // runs from 0.000001 up to, but not including, 1e21; outside it the exponent form takes over,
  // with its sign always written. The literal 9007199254740993.0 lies halfway between two doubles
  // and is rounded to the even one, hence the expected ...992. The sum 1e20 + 65536 is held
  // exactly, yet 17 digits suffice to read it back, so the rest becomes zeros.
  const NumberCase cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1e2, "100"},
      {-7, "-7"},
      {2.50, "2.5"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.000001, "0.000001"},
      {-0.000001, "-0.000001"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.5e-7, "1.5e-7"},
      {1.234e-10, "1.234e-10"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1e100, "1e+100"},
      {123456789e25, "1.23456789e+33"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-1.7976931348623157e308, "-1.7976931348623157e+308"},
      {123456.789, "123456.789"},
      // Whole numbers beyond 2^53: the shortest digits that read back the
      // same, padded with zeros, not every digit of the double.
      {9007199254740993.0, "9007199254740992"},
      {0x1p60, "1152921504606847000"},
      {0x1p63, "9223372036854776000"},
      {0x1p64, "18446744073709552000"},
      {-0x1p64, "-18446744073709552000"},
      {1e20 + 65536, "100000000000000070000"},
      {999999999999999900000.0, "999999999999999900000"},
  };
  for (const NumberCase& c : cases) {
    std::string out;
    Result<void> written = appendNumber(out, c.number);
    ASSERT_TRUE(written.has_value()) << c.text;
    EXPECT_EQ(out, c.text);
    EXPECT_EQ(compact(Value(c.number)), c.text);
  }
}

// The shortest digits found another way than the writer's: the first
// precision at which printf's correctly rounded digits read back as the
// number, formatted by the rules the writer must follow.
std::string referenceText(double number) {
  // Expects a finite number: NaN never equals what is read back, so the loop below would not find
  // a precision for it.
  char buffer[64];
  // Precision counts the digits after the first, so precision 16 gives 17 significant digits,
  // enough to read back any finite double. Starting at 0 makes the first match the shortest: 2.5
  // fails as 2e+00 and matches as 2.5e+00.
  for (int precision = 0; precision <= 17; ++precision) {
    std::snprintf(buffer, sizeof buffer, "%.*e", precision, number);
    if (std::strtod(buffer, nullptr) == number) break;
  }
  const std::string_view text = buffer;
  // The sign comes from the text and not from a comparison with zero, because -0.0 is not less
  // than zero but must still give -0.
  const bool negative = text.front() == '-';
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Reads the signed exponent after the e, so 1.5e-07 gives -7 while its digits are collected as
  // 15.
  const int exponent = std::atoi(buffer + e + 1);

  std::string out = negative ? "-" : "";
  const double magnitude = std::fabs(number);
  if (magnitude == 0) return out + "0";
  if (magnitude >= 1e-6 && magnitude < 1e21) {
    // The number of digits that stand before the decimal point. For 123456.789 the exponent is 5,
    // so six digits go before the point and 789 after it.
    const int pointAt = exponent + 1;
    const auto size = static_cast<int>(digits.size());
    // A value below 1 needs zeros between the point and its digits: 0.000001 has exponent -6, so
    // pointAt is -5 and five zeros precede the 1.
    if (pointAt <= 0) {
      return out + "0." + std::string(static_cast<std::size_t>(-pointAt), '0') +
             digits;
    }
    // A whole number with fewer digits than places is filled up with zeros: 100 has the digit 1
    // and pointAt 3, so two zeros follow.
    if (pointAt >= size) {
      return out + digits +
             std::string(static_cast<std::size_t>(pointAt - size), '0');
    }
    const auto point = static_cast<std::size_t>(pointAt);
    return out + digits.substr(0, point) + "." + digits.substr(point);
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  // Converting the absolute exponent anew drops the zero with which printf pads to two digits:
  // 1e-07 becomes 1e-7.
  return out + (exponent < 0 ? "e-" : "e+") +
         std::to_string(std::abs(exponent));
}

TEST(JsonWriterNumber, AgreesWithPrintfsShortestDigitsOnRandomDoubles) {
  // The fixed seed makes a failing number come up again on the next run. The four kinds of number
  // take turns, 30000 of each.
  std::mt19937_64 random(20240601);
  std::uniform_int_distribution<int> binaryExponent(-30, 80);
  std::uniform_int_distribution<int> decimals(0, 9);
  const double powersOfTen[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
  for (int i = 0; i < 120000; ++i) {
    double number = 0;
    switch (i % 4) {
      case 0:  // any bit pattern: mostly very large or very small
        number = std::bit_cast<double>(random());
        break;
      case 1:  // full precision, around the plain range
        // Shifting by 12 leaves 52 random fraction bits, and the constant sets the sign and a zero
        // exponent, so the value lies between -2 and -1. Scaling by 2^-30 to 2^80 then spreads it
        // across both limits of the plain form, 1e-6 and 1e21.
        number = std::ldexp(
            std::bit_cast<double>(random() >> 12 | 0xbff0000000000000),
            binaryExponent(random));
        if (random() % 2 == 0) number = -number;
        break;
      case 2: {  // few decimals, as prices and coordinates have
        const auto digits =
            static_cast<std::int64_t>(random() % 2000000001) - 1000000000;
        // A whole number of at most a billion either way, divided by up to 1e9, has at most nine
        // decimals: 123456789 over 1e3 is 123456.789.
        number = static_cast<double>(digits) / powersOfTen[decimals(random)];
        break;
      }
      case 3:  // whole, beyond 2^53
        // Shifting by 11 leaves 53 bits, which a double holds exactly, and multiplying by a power
        // of two from 2 to 2^60 keeps the number whole.
        number = std::ldexp(static_cast<double>(random() >> 11),
                            1 + static_cast<int>(random() % 60));
        break;
    }
    // Random bit patterns include infinities and NaN, about one in 2048. Neither the reference nor
    // writeFiniteNumber is meant for them.
    if (!std::isfinite(number)) continue;
    std::string out;
    ASSERT_TRUE(appendNumber(out, number).has_value());
    ASSERT_EQ(out, referenceText(number));
    // Told to expect many digits, the writer goes another way to the same.
    char text[kNumberRoom];
    // The returned pointer marks the end of the text, so the length comes from the pointers and
    // not from a terminating zero.
    const char* const end = writeFiniteNumber(text, number, Digits::many);
    ASSERT_EQ(std::string(text, static_cast<std::size_t>(end - text)), out);
  }
}

TEST(JsonWriterNumber, NonFiniteFailsAndLeavesTheOutputAsItWas) {
  const struct {
    double number;
    std::string_view failure;
  } cases[] = {
      {std::numeric_limits<double>::quiet_NaN(),
       "the number nan has no JSON form"},
      {std::numeric_limits<double>::infinity(),
       "the number inf has no JSON form"},
      {-std::numeric_limits<double>::infinity(),
       "the number -inf has no JSON form"},
  };
  for (const auto& c : cases) {
    // Text already in the string shows that a failure removes only what the failed call added,
    // without clearing the caller's content.
    std::string out = "kept";
    const Result<void> alone = appendNumber(out, c.number);
    ASSERT_FALSE(alone.has_value());
    EXPECT_EQ(alone.error().text, c.failure);
    EXPECT_EQ(out, "kept");

    // Past the first few kilobytes, some text has already been handed over.
    const Value nested = {std::string(50000, 'x'),
                          {{"a", Array{true, c.number}}}};
    // The bad number is the last thing in the value, inside an array inside an object, after 50000
    // plain bytes. The failure has to pass up through both containers with its text unchanged, and
    // the output must shrink back to its first four bytes.
    const Result<void> inside = writeCompact(out, nested);
    ASSERT_FALSE(inside.has_value());
    EXPECT_EQ(inside.error().text, c.failure);
    EXPECT_EQ(out, "kept");
  }
}

// Both maxima are one less than a power of two and round up to it as doubles, 2^63 and 2^64, so
// they give the same text as those rows of the number table.
TEST(JsonWriterNumber, IntegersAreWrittenAsTheDoublesTheyStandFor) {
  EXPECT_EQ(compact(Value(std::int64_t{-42})), "-42");
  EXPECT_EQ(compact(Value(std::numeric_limits<std::int64_t>::max())),
            "9223372036854776000");
  EXPECT_EQ(compact(Value(std::numeric_limits<std::uint64_t>::max())),
            "18446744073709552000");
}

// --- Strings ---------------------------------------------------------------

struct StringCase {
  std::string_view bytes;
  std::string_view escaped;  // without the quotes
};

TEST(JsonWriterString, EscapesEachByteByTheTable) {
  using namespace std::string_view_literals;
  const StringCase cases[] = {
      {"plain text / with DEL \x7f", "plain text / with DEL \x7f"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\n\r\t", "\\n\\r\\t"},
      {"\b\f", "\\u0008\\u000c"},
      {"\0"sv, "\\u0000"},
      {"\x01\x0b\x1b\x1f", "\\u0001\\u000b\\u001b\\u001f"},
      {"<a href=x>&amp;", "\\u003ca href=x\\u003e\\u0026amp;"},
      // Valid UTF-8 at the edges of each length and range.
      {"\u0080\u07ff\u0800\ud7ff\ue000\uffff",
       "\u0080\u07ff\u0800\ud7ff\ue000\uffff"},
      {"\U00010000\U0010ffff caf\u00e9 \u20ac",
       "\U00010000\U0010ffff caf\u00e9 \u20ac"},
      {"a\u2028b\u2029c\u2027", "a\\u2028b\\u2029c\u2027"},
      // Each byte that cannot be part of a valid sequence is replaced.
      {"\x80", "\\ufffd"},
      {"\xbf\xff\xfe", "\\ufffd\\ufffd\\ufffd"},
      {"\xc0\x80", "\\ufffd\\ufffd"},
      {"\xc1\xbf", "\\ufffd\\ufffd"},
      {"\xe0\x9f\xbf", "\\ufffd\\ufffd\\ufffd"},
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"\xed\xbf\xbf", "\\ufffd\\ufffd\\ufffd"},
      {"\xf0\x8f\xbf\xbf", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"\xf5\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"\xe2\x82", "\\ufffd\\ufffd"},
      {"\xe2\x82x", "\\ufffd\\ufffdx"},
      {"\xf0\x9f\x98", "\\ufffd\\ufffd\\ufffd"},
      {"\xc3\xc3\xa9", "\\ufffd\u00e9"},
      {"\xe2\x80\xa8\xe2\x80", "\\u2028\\ufffd\\ufffd"},
  };
  for (const StringCase& c : cases) {
    const std::string expected = "\"" + std::string(c.escaped) + "\"";
    std::string out;
    appendString(out, c.bytes);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(compact(Value(String(c.bytes))), expected);
  }
}

// Drops the opening and closing quotes, so that the escaped forms of separate pieces can be joined
// and compared with the escaped form of the joined bytes.
std::string quotedContent(std::string_view bytes) {
  std::string out;
  appendString(out, bytes);
  return out.substr(1, out.size() - 2);
}

std::string repeatedEscape(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += "\\u003c";
  return out;
}

// Long spans of plain text are scanned several bytes at a time; wherever a
// byte or sequence sits in such a span, it must come out as it does alone.
TEST(JsonWriterString, EscapesTheSameAtEveryPositionInALongString) {
  // Besides every single byte, the pieces hold a sequence left as it is, one that is escaped, a
  // four-byte one and one cut short, which must be replaced both before plain text and at the end
  // of the string.
  std::vector<std::string> pieces = {"\u00e9", "\u2028", "\U0001f600",
                                     "\xe2\x82"};
  for (unsigned byte = 0; byte < 256; ++byte) {
    pieces.emplace_back(1, static_cast<char>(byte));
  }
  for (const std::string& piece : pieces) {
    const std::string alone = quotedContent(piece);
    // The plain text around the piece always adds up to 17 bytes, so the piece moves from the very
    // start to the very end, through every offset of a 16-byte step.
    for (std::size_t before = 0; before <= 17; ++before) {
      const std::string plainBefore(before, 'a');
      const std::string plainAfter(17 - before, 'z');
      EXPECT_EQ(quotedContent(plainBefore + piece + plainAfter),
                plainBefore + alone + plainAfter);
    }
  }
}

// Crowded escapes are gathered and handed on a few hundred bytes at a
// time: a string of them, with plain spans of every length up to a few
// words between them and multi-byte sequences among them, comes out as its
// pieces do alone, wherever the gathering ends.
TEST(JsonWriterString, EscapesCrowdedBytesAsEachAlone) {
  // No piece ends in an unfinished sequence. One that did could merge with a following \x80, and
  // the joined text would then differ from the pieces escaped alone.
  const std::string pieces[] = {"<",      "\"",   "\n", "&", "\x01", "\u00e9",
                                "\u2028", "\x80", "\\", ">", "\x7f", "\t"};
  std::string bytes;
  std::string expected;
  for (std::size_t i = 0; i < 5000; ++i) {
    // Stepping by 7 through 12 pieces visits them all, as the two share no factor.
    const std::string& piece = pieces[i * 7 % std::size(pieces)];
    // Twelve of every 19 rounds add no plain text, which keeps the escapes crowded; the other
    // seven add 1 to 7 bytes. Since 12 and 19 share no factor, each piece meets each length within
    // 228 rounds.
    const std::string plain(i % 19 < 12 ? 0 : i % 19 - 11, 'p');
    bytes += piece + plain;
    expected += quotedContent(piece) + plain;
  }
  EXPECT_EQ(quotedContent(bytes), expected);
  EXPECT_EQ(quotedContent(std::string(3000, '<')), repeatedEscape(3000));
}

// --- Values ----------------------------------------------------------------

TEST(JsonWriterObject, OrdersMembersByTheBytesOfTheirNames) {
  const Value value = boost::json::parse(
      R"({"b":1,"\u00e9":2,"a":{"z":[3,2,1],"y":null},"B":4,"":5,)"
      R"("ab":6,"=":7,"<":8})");
  // Names are ordered by their raw bytes, not their escaped form: the less-than sign (3c) comes
  // before = (3d), though its escape starts with a backslash (5c), which would sort after B. The é
  // starts with c3 and must come last, so bytes count as unsigned. Nested objects are sorted too,
  // while arrays keep their order.
  EXPECT_EQ(compact(value),
            R"({"":5,"\u003c":8,"=":7,"B":4,"a":{"y":null,"z":[3,2,1]},)"
            "\"ab\":6,\"b\":1,\"\u00e9\":2}");
}

struct SerializeCase {
  std::string_view json;
  std::string_view compact;
  std::string_view indented;
};

TEST(JsonWriterValue, LaysOutCompactAndIndentedText) {
  // Empty arrays and objects stay on one line at any depth; others put each element on its own
  // line, one tab deeper.
  const SerializeCase cases[] = {
      {"null", "null", "null"},
      {"true", "true", "true"},
      {"false", "false", "false"},
      {"\"x\"", "\"x\"", "\"x\""},
      {"-1.5", "-1.5", "-1.5"},
      {"[]", "[]", "[]"},
      {"{}", "{}", "{}"},
      {R"({"a":[1,{}],"b":{"c":"x"}})", R"({"a":[1,{}],"b":{"c":"x"}})",
       "{\n"
       "\t\"a\": [\n"
       "\t\t1,\n"
       "\t\t{}\n"
       "\t],\n"
       "\t\"b\": {\n"
       "\t\t\"c\": \"x\"\n"
       "\t}\n"
       "}"},
      {R"([[],{},[[]],[{"k":[]}]])", R"([[],{},[[]],[{"k":[]}]])",
       "[\n"
       "\t[],\n"
       "\t{},\n"
       "\t[\n"
       "\t\t[]\n"
       "\t],\n"
       "\t[\n"
       "\t\t{\n"
       "\t\t\t\"k\": []\n"
       "\t\t}\n"
       "\t]\n"
       "]"},
  };
  for (const SerializeCase& c : cases) {
    const Value value = boost::json::parse(c.json);
    EXPECT_EQ(compact(value), c.compact);
    EXPECT_EQ(indented(value), c.indented);
  }
}

TEST(JsonWriterValue, IsLaidOutFromTheEnclosingRecordsDepth) {
  // A record indented member by member around a nested value.
  std::string out;
  Indenter indenter([&](std::string_view chunk) { out.append(chunk); });
  indenter.put("{\n\t\"body\": ");
  // Level 1 is the depth of the body member, so its content starts at two tabs and its closing
  // brace lines up at one. It has to be set before the compact text is taken.
  indenter.setLevel(1);
  indenter.take(compact(boost::json::parse(R"({"a":[1]})")));
  indenter.put(",\n\t\"size\": 2\n}");
  // Comes before the comparison, so that nothing the indenter may still hold is missing from the
  // output.
  indenter.flush();
  EXPECT_EQ(out,
            "{\n"
            "\t\"body\": {\n"
            "\t\t\"a\": [\n"
            "\t\t\t1\n"
            "\t\t]\n"
            "\t},\n"
            "\t\"size\": 2\n"
            "}");
  // Laying out the whole record at once must give the same text; its members are given in the
  // other order and sorted by the writer.
  EXPECT_EQ(out,
            indented(boost::json::parse(R"({"size":2,"body":{"a":[1]}})")));
}

TEST(JsonWriterValue, WritesTenThousandTenLevels) {
  constexpr std::size_t kDepth = 10010;
  const auto isObject = [](std::size_t level) { return level % 2 == 1; };

  // Built from the inside out: level 0 is an empty array, and the levels
  // above it alternate between objects and arrays.
  Value value = Array{};
  for (std::size_t level = 1; level < kDepth; ++level) {
    if (isObject(level)) {
      Object outer;
      // Moving the inner value avoids copying the whole tree built so far at each of the ten
      // thousand steps.
      outer.emplace("k", std::move(value));
      value = std::move(outer);
    } else {
      Array outer;
      outer.push_back(std::move(value));
      value = std::move(outer);
    }
  }

  std::string expectedCompact;
  std::string expectedIndented;
  // Writes the opening half from the outermost level inwards, without recursion. With three levels
  // it would give [{"k":[]}], the key standing before the innermost array because the level around
  // it is an object.
  for (std::size_t depth = 0; depth < kDepth; ++depth) {
    const std::size_t level = kDepth - 1 - depth;
    expectedIndented.append(depth, '\t');
    // The enclosing container is one level up, and only an object puts a key before its content.
    // The outermost value has no container.
    if (depth > 0 && isObject(level + 1)) {
      expectedCompact += "\"k\":";
      expectedIndented += "\"k\": ";
    }
    if (level == 0) {
      expectedCompact += "[]";
      expectedIndented += "[]";
    } else {
      expectedCompact += isObject(level) ? '{' : '[';
      expectedIndented += isObject(level) ? "{\n" : "[\n";
    }
  }
  // The test compares before it decrements, so the body runs from kDepth - 2 down to 0 and the
  // unsigned counter ends the loop properly. The innermost array is skipped, as its bracket is
  // already written.
  for (std::size_t depth = kDepth - 1; depth-- > 0;) {
    const char close = isObject(kDepth - 1 - depth) ? '}' : ']';
    expectedCompact += close;
    expectedIndented += '\n';
    expectedIndented.append(depth, '\t');
    expectedIndented += close;
  }

  EXPECT_EQ(compact(value), expectedCompact);
  EXPECT_EQ(indented(value), expectedIndented);
}

}  // namespace
}  // namespace jsonbatch::json
