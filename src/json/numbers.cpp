#include "json/numbers.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace jsonbatch::json {
namespace {

// A literal taken apart: its sign, its significant digits (from the first
// that is not 0 to the last that is not 0), and how many of them stand
// before the decimal point, which may be none or more than all.
struct Decimal {
  bool negative = false;
  char digits[15] = {};
  std::size_t count = 0;  // none for a zero
  std::int64_t pointAt = 0;
};

// Takes `literal` apart, when it has at most 15 significant digits and an
// exponent of at most nine digits once its leading zeros go.
bool takeApart(std::string_view literal, Decimal& decimal) {
  const char* p = literal.data();
  const char* const end = p + literal.size();
  decimal.negative = *p == '-';
  if (decimal.negative) ++p;
  // Digits from the first significant one on, zeros among them, and the
  // place of the last that is not a zero.
  std::size_t seen = 0;
  std::int64_t integerDigits = 0;  // of those seen, before the point
  std::int64_t leadingZeros = 0;   // after the point, before the first
  bool afterPoint = false;
  for (; p != end; ++p) {
    const char c = *p;
    if (c == '.') {
      afterPoint = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    if (seen == 0 && c == '0') {
      if (afterPoint) ++leadingZeros;
      continue;
    }
    if (c != '0') {
      // A digit that is not a zero past the fifteenth: too many.
      if (seen >= sizeof decimal.digits) return false;
      // The zeros since the last digit kept are kept too.
      for (std::size_t i = decimal.count; i < seen; ++i)
        decimal.digits[i] = '0';
      decimal.digits[seen] = c;
      decimal.count = seen + 1;
    }
    ++seen;
    if (!afterPoint) ++integerDigits;
  }
  // A zero is one whatever its exponent.
  if (decimal.count == 0) return true;
  std::int64_t exponent = 0;
  if (p != end) {  // 'e' or 'E'
    ++p;
    bool negativeExponent = false;
    if (*p == '+' || *p == '-') negativeExponent = *p++ == '-';
    while (p != end && *p == '0') ++p;
    if (end - p > 9) return false;
    for (; p != end; ++p) exponent = exponent * 10 + (*p - '0');
    if (negativeExponent) exponent = -exponent;
  }
  decimal.pointAt = integerDigits - leadingZeros + exponent;
  return true;
}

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

char* writeShortLiteral(std::string_view literal, char* at) {
  Decimal decimal;
  if (!takeApart(literal, decimal)) return nullptr;
  if (decimal.count == 0) {
    // A zero, whatever its exponent, with its sign.
    if (decimal.negative) *at++ = '-';
    *at++ = '0';
    return at;
  }
  // The power of ten of the first digit: within the normal range of
  // doubles, and not next to its ends, where a decimal of 15 digits may
  // not read back as itself.
  const std::int64_t magnitude = decimal.pointAt - 1;
  if (magnitude < -307 || magnitude > 307) return nullptr;
  const char* const digits = decimal.digits;
  const std::size_t count = decimal.count;
  if (decimal.negative) *at++ = '-';
  // The writer's plain form from 1e-6 up to below 1e21.
  if (magnitude >= -6 && magnitude < 21) {
    const std::int64_t pointAt = decimal.pointAt;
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
