#include "json/numbers.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace jsonbatch::json {
namespace {

// The power of ten of the first significant digit of a non-zero literal, e.g.
// 2 for "123.4" and -3 for "0.0012". Saturates far beyond any double's range.
std::int64_t decimalMagnitude(std::string_view literal) {
  constexpr std::int64_t saturated = std::int64_t{1} << 40;
  std::size_t i = 0;
  if (i < literal.size() && literal[i] == '-') ++i;
  std::int64_t integerDigits = 0;
  for (; i < literal.size() && literal[i] >= '0' && literal[i] <= '9'; ++i) {
    if (integerDigits > 0 || literal[i] != '0') ++integerDigits;
  }
  std::int64_t magnitude = integerDigits - 1;
  if (i < literal.size() && literal[i] == '.') {
    ++i;
    std::int64_t leadingZeros = 0;
    bool significant = integerDigits > 0;
    for (; i < literal.size() && literal[i] >= '0' && literal[i] <= '9'; ++i) {
      if (!significant && literal[i] == '0') {
        ++leadingZeros;
      } else {
        significant = true;
      }
    }
    if (integerDigits == 0) magnitude = -(leadingZeros + 1);
  }
  if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < literal.size() && (literal[i] == '-' || literal[i] == '+')) {
      negative = literal[i] == '-';
      ++i;
    }
    std::int64_t exponent = 0;
    for (; i < literal.size(); ++i) {
      if (exponent < saturated) exponent = exponent * 10 + (literal[i] - '0');
    }
    magnitude += negative ? -exponent : exponent;
  }
  return magnitude;
}

char* copy(char* to, const char* from, std::size_t count) {
  std::memcpy(to, from, count);
  return to + count;
}

}  // namespace

std::optional<double> literalToDouble(std::string_view literal) {
  const char* end = literal.data() + literal.size();
  double value = 0;
  const auto [stop, error] = std::from_chars(literal.data(), end, value);
  if (error == std::errc{} && stop == end) return value;
  if (error != std::errc::result_out_of_range) return std::nullopt;
  // from_chars says "out of range" for both directions and leaves the value
  // alone, so tell an underflow from an overflow by the literal's magnitude.
  if (decimalMagnitude(literal) >= 0) return std::nullopt;
  return literal.front() == '-' ? -0.0 : 0.0;
}

char* writeShortLiteral(const NumberText& number, char* at) {
  constexpr std::size_t kMostDigits = 15;
  const std::string_view literal = number.literal;
  const bool negative = literal[0] == '-';
  const std::size_t first = negative ? 1 : 0;
  // A JSON integer has no leading zeros: of at most 15 digits, it is its
  // own shortest form as it stands, and so is a zero.
  if (number.isInteger() && literal.size() - first <= kMostDigits) {
    return copy(at, literal.data(), literal.size());
  }
  // Every digit is significant between a first and a last that are not
  // zeros: a long literal without an exponent is told at once.
  if (number.exponent == NumberText::kNone &&
      literal.size() - first > kMostDigits + 1 && literal[first] != '0' &&
      literal.back() != '0') {
    return nullptr;
  }
  const std::size_t mantissaEnd =
      number.exponent == NumberText::kNone ? literal.size() : number.exponent;
  const std::size_t integerEnd =
      number.point == NumberText::kNone ? mantissaEnd : number.point;
  // The first significant digit, and how many digits from it stand before
  // the point; an integer part that is a zero is a lone one.
  std::size_t lead = first;
  std::int64_t pointAt = static_cast<std::int64_t>(integerEnd - first);
  if (literal[first] == '0') {
    lead = integerEnd == mantissaEnd ? mantissaEnd : integerEnd + 1;
    while (lead < mantissaEnd && literal[lead] == '0') ++lead;
    if (lead == mantissaEnd) {
      // A zero, whatever its exponent, with its sign.
      if (negative) *at++ = '-';
      *at++ = '0';
      return at;
    }
    pointAt = -static_cast<std::int64_t>(lead - integerEnd - 1);
  }
  // One past the last digit that is not a zero; there is one at lead.
  std::size_t last = mantissaEnd;
  while (literal[last - 1] == '0' || literal[last - 1] == '.') --last;
  std::size_t count = last - lead;
  const bool pointWithin = number.point != NumberText::kNone &&
                           number.point > lead && number.point < last;
  if (pointWithin) --count;
  if (count > kMostDigits) return nullptr;
  char digits[kMostDigits];
  if (pointWithin) {
    const std::size_t before = number.point - lead;
    std::memcpy(digits, literal.data() + lead, before);
    std::memcpy(digits + before, literal.data() + number.point + 1,
                count - before);
  } else {
    std::memcpy(digits, literal.data() + lead, count);
  }
  if (number.exponent != NumberText::kNone) {
    std::size_t e = number.exponent + 1;
    bool negativeExponent = false;
    if (literal[e] == '+' || literal[e] == '-')
      negativeExponent = literal[e++] == '-';
    while (e < literal.size() && literal[e] == '0') ++e;
    if (literal.size() - e > 9) return nullptr;
    std::int64_t exponent = 0;
    for (; e < literal.size(); ++e)
      exponent = exponent * 10 + (literal[e] - '0');
    pointAt += negativeExponent ? -exponent : exponent;
  }
  // The power of ten of the first digit: within the normal range of
  // doubles, and not next to its ends, where a decimal of 15 digits may
  // not read back as itself.
  const std::int64_t magnitude = pointAt - 1;
  if (magnitude < -307 || magnitude > 307) return nullptr;
  if (negative) *at++ = '-';
  // The writer's plain form from 1e-6 up to below 1e21.
  if (magnitude >= -6 && magnitude < 21) {
    if (pointAt >= static_cast<std::int64_t>(count)) {
      at = copy(at, digits, count);
      const auto zeros = static_cast<std::size_t>(pointAt) - count;
      std::memset(at, '0', zeros);
      return at + zeros;
    }
    if (pointAt > 0) {
      const auto before = static_cast<std::size_t>(pointAt);
      at = copy(at, digits, before);
      *at++ = '.';
      return copy(at, digits + before, count - before);
    }
    *at++ = '0';
    *at++ = '.';
    const auto zeros = static_cast<std::size_t>(-pointAt);
    std::memset(at, '0', zeros);
    return copy(at + zeros, digits, count);
  }
  *at++ = digits[0];
  if (count > 1) {
    *at++ = '.';
    at = copy(at, digits + 1, count - 1);
  }
  *at++ = 'e';
  *at++ = magnitude < 0 ? '-' : '+';
  return std::to_chars(at, at + 3, magnitude < 0 ? -magnitude : magnitude).ptr;
}

}  // namespace jsonbatch::json
