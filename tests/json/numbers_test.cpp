// A number literal that is its own shortest form is written without being
// converted: the rule is held against std::to_chars, which finds the
// shortest form of the double std::from_chars reads, over many random
// literals and at the edges of the range the rule covers.

#include "json/numbers.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "json/text_rules.h"

namespace jsonbatch::json {
namespace {

// The literal's significant digits, from its first that is not a zero to
// its last that is not, and the power of ten of the first; none for a zero.
struct Significant {
  std::string digits;
  long magnitude = 0;
};

std::optional<Significant> significantOf(std::string_view literal) {
  if (literal.front() == '-') literal.remove_prefix(1);
  const std::size_t e = literal.find_first_of("eE");
  const long exponent = e == std::string_view::npos
                            ? 0
                            : std::stol(std::string(literal.substr(e + 1)));
  const std::string_view mantissa = literal.substr(0, e);
  const std::size_t point = mantissa.find('.');
  std::string digits(mantissa.substr(0, point));
  const long integerDigits = static_cast<long>(digits.size());
  if (point != std::string_view::npos) digits += mantissa.substr(point + 1);
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return std::nullopt;
  const std::size_t last = digits.find_last_not_of('0');
  return Significant{digits.substr(first, last - first + 1),
                     integerDigits - static_cast<long>(first) - 1 + exponent};
}

// What the writer writes for the double std::from_chars reads.
std::string writtenDouble(std::string_view literal) {
  double value = 0;
  std::from_chars(literal.data(), literal.data() + literal.size(), value);
  char text[kNumberRoom];
  return {text, writeFiniteNumber(text, value)};
}

// The shortest digits of that double, by std::to_chars.
std::string shortestDigits(std::string_view literal) {
  double value = 0;
  std::from_chars(literal.data(), literal.data() + literal.size(), value);
  char text[64];
  const char* const end =
      std::to_chars(text, text + sizeof text, value < 0 ? -value : value,
                    std::chars_format::scientific)
          .ptr;
  std::string digits;
  for (const char* at = text; at != end && *at != 'e'; ++at) {
    if (*at != '.') digits += *at;
  }
  return digits;
}

// The literal with its parts found, as the tokenizer finds them.
NumberText numberText(std::string_view literal) {
  const std::size_t point = literal.find('.');
  const std::size_t exponent = literal.find_first_of("eE");
  return {literal, point == std::string_view::npos ? NumberText::kNone : point,
          exponent == std::string_view::npos ? NumberText::kNone : exponent};
}

std::optional<std::string> written(std::string_view literal) {
  char text[kNumberRoom];
  const char* const end = writeShortLiteral(numberText(literal), text);
  if (end == nullptr) return std::nullopt;
  return std::string(text, static_cast<std::size_t>(end - text));
}

void expectRuleHolds(const std::string& literal) {
  SCOPED_TRACE(literal);
  const std::optional<Significant> significant = significantOf(literal);
  const std::optional<std::string> fast = written(literal);
  // Exactly the literals the rule covers are written from their digits.
  const bool covered = !significant || (significant->digits.size() <= 15 &&
                                        significant->magnitude >= -307 &&
                                        significant->magnitude <= 307);
  ASSERT_EQ(fast.has_value(), covered);
  if (!fast) return;
  EXPECT_EQ(*fast, writtenDouble(literal));
  if (significant) {
    EXPECT_EQ(significant->digits, shortestDigits(literal));
  }
}

TEST(ShortLiteral, IsTheShortestFormOfItsDoubleWhereverTheRuleCoversIt) {
  std::mt19937_64 random(20250103);
  const auto digits = [&](std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
      out += static_cast<char>('0' + random() % 10);
    }
    return out;
  };
  for (int i = 0; i < 200000; ++i) {
    std::string literal = random() % 2 == 0 ? "-" : "";
    std::string whole = digits(random() % 18);
    if (whole.empty() || whole[0] == '0') whole = random() % 3 == 0 ? "0" : "7";
    literal += whole;
    if (random() % 3 != 0) {
      std::string fraction(random() % 8, '0');
      fraction += digits(1 + random() % 17);
      if (random() % 3 == 0) fraction.append(random() % 5, '0');
      literal += '.' + fraction;
    }
    switch (random() % 4) {
      case 0:
        break;
      case 1:
        literal += "e" + std::to_string(static_cast<int>(random() % 60) - 30);
        break;
      case 2:
        // Near the ends of the range of doubles.
        literal += "E" + std::to_string(static_cast<int>(random() % 40) + 290);
        break;
      default:
        literal += "e-" + std::to_string(static_cast<int>(random() % 40) + 290);
        break;
    }
    expectRuleHolds(literal);
  }
}

TEST(ShortLiteral, WritesTheWritersFormAtTheEdges) {
  const struct {
    std::string_view literal;
    std::optional<std::string_view> written;
  } cases[] = {
      {"0", "0"},
      {"-0", "-0"},
      {"-0.000e99999999999", "-0"},
      {"0e400", "0"},
      {"1E+2", "100"},
      {"-12.50", "-12.5"},
      {"123456789012345", "123456789012345"},
      {"1234567890123456", std::nullopt},
      {"1234567890123450000", "1234567890123450000"},
      {"100000000000000000000", "100000000000000000000"},
      {"1e21", "1e+21"},
      {"0.000001", "0.000001"},
      {"0.0000001", "1e-7"},
      {"-1.5e-7", "-1.5e-7"},
      {"9.99999999999999e307", "9.99999999999999e+307"},
      {"1e-307", "1e-307"},
      {"1e308", std::nullopt},
      {"9.9e-308", std::nullopt},
      {"2.2250738585072014e-308", std::nullopt},
      {"1e00000000000000000000021", "1e+21"},
      {"1e1234567890", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    EXPECT_EQ(written(c.literal), c.written);
    expectRuleHolds(std::string(c.literal));
  }
}

TEST(LiteralToDouble, IsNothingOnlyBeyondTheLargestDouble) {
  EXPECT_EQ(literalToDouble("1e400"), std::nullopt);
  EXPECT_EQ(literalToDouble("-1e99999999999"), std::nullopt);
  EXPECT_EQ(literalToDouble("1" + std::string(400, '0')), std::nullopt);
  EXPECT_EQ(literalToDouble("1e-400"), 0.0);
  EXPECT_TRUE(std::signbit(*literalToDouble("-1e-400")));
  EXPECT_EQ(literalToDouble("0." + std::string(400, '0') + "12345678901234567"),
            0.0);
  EXPECT_EQ(literalToDouble("1.7976931348623158e308"),
            std::numeric_limits<double>::max());
}

}  // namespace
}  // namespace jsonbatch::json
