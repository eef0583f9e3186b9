#pragma once

// What our readers make of a JSON number literal: the double nearest to it,
// and, for the many literals that need no conversion at all, the text the
// writer gives for that double straight from the literal's own digits.

#include <cstddef>
#include <optional>
#include <string_view>

namespace jsonbatch::json {

// A number literal as a JSON text has it, and where its parts begin, as
// the tokenizer found them.
struct NumberText {
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  std::string_view literal;
  std::size_t point = kNone;     // of its '.', if it has one
  std::size_t exponent = kNone;  // of its 'e' or 'E', if it has one

  bool isInteger() const { return point == kNone && exponent == kNone; }
};

// The double nearest to `literal`, a JSON number literal (std::from_chars).
// Nothing only when its magnitude is beyond the largest double; too small a
// magnitude gives a zero of the literal's sign.
std::optional<double> literalToDouble(std::string_view literal);

// Writes at `at`, which has kNumberRoom bytes (json/text_rules.h), what the
// writer writes for the double nearest to the literal, when that is known
// from the literal alone, and returns its end; nullptr for any other
// literal. It is known for a zero, and for a literal of at most 15
// significant digits whose magnitude lies in the normal range of doubles:
// no two such decimals read as the same double, so the literal's digits
// without their trailing zeros are that double's shortest form.
char* writeShortLiteral(const NumberText& number, char* at);

}  // namespace jsonbatch::json
