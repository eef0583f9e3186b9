#include "json/read_core.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>

namespace jsonbatch::json {
namespace {

// ---------------------------------------------------------------------------
// UTF-8

enum class Sequence { valid, invalid, truncated };

// Classifies the sequence starting at text[0], which must not be ASCII. A
// sequence is `truncated` when the bytes present so far could still begin a
// valid one; `length` is then the number of bytes present.
Sequence classifySequence(std::string_view text, std::size_t& length) {
  const auto byte = [&](std::size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  const unsigned char lead = byte(0);
  std::size_t needed = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 3;
    // Excludes overlong forms and surrogates.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 4;
    // Excludes overlong forms and code points above U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return Sequence::invalid;
  }
  for (std::size_t i = 1; i < needed; ++i) {
    if (i == text.size()) {
      length = i;
      return Sequence::truncated;
    }
    const unsigned char next = byte(i);
    if (next < low || next > high) return Sequence::invalid;
    low = 0x80;
    high = 0xBF;
  }
  length = needed;
  return Sequence::valid;
}

std::uint64_t load8(const char* at) {
  std::uint64_t block = 0;
  std::memcpy(&block, at, sizeof block);
  return block;
}

std::uint32_t load4(const char* at) {
  std::uint32_t block = 0;
  std::memcpy(&block, at, sizeof block);
  return block;
}

// Most strings are short and ASCII: this looks at each byte once, eight at a
// time, with overlapping loads for the tail rather than a byte loop.
bool isAscii(std::string_view text) {
  const char* at = text.data();
  const std::size_t size = text.size();
  std::uint64_t bits = 0;
  if (size >= 8) {
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) bits |= load8(at + i);
    bits |= load8(at + size - 8);
  } else if (size >= 4) {
    bits = load4(at) | load4(at + size - 4);
  } else if (size > 0) {
    bits = static_cast<unsigned char>(at[0]) |
           static_cast<unsigned char>(at[size / 2]) |
           static_cast<unsigned char>(at[size - 1]);
  }
  return (bits & 0x8080808080808080U) == 0;
}

// The length of the longest prefix of `text` made of whole valid sequences.
std::size_t validUtf8Prefix(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    if (classifySequence(text.substr(i), length) != Sequence::valid) break;
    i += length;
  }
  return i;
}

}  // namespace

std::string_view Utf8Repair::take(std::string_view part, bool last) {
  if (pending_.empty()) {
    if (isAscii(part)) return part;
    const std::size_t valid = validUtf8Prefix(part);
    if (valid == part.size()) return part;
    repaired_.assign(part.data(), valid);
    part.remove_prefix(valid);
  } else {
    repaired_.clear();
    pending_.append(part);
    part = pending_;
  }
  std::string_view rest = part;
  while (!rest.empty()) {
    const std::size_t valid = validUtf8Prefix(rest);
    repaired_.append(rest.data(), valid);
    rest.remove_prefix(valid);
    if (rest.empty()) break;
    std::size_t length = 0;
    if (classifySequence(rest, length) == Sequence::truncated && !last) {
      // Copied before pending_ is overwritten, since rest may point into it.
      std::string carried(rest);
      pending_ = std::move(carried);
      return repaired_;
    }
    repaired_.append(kReplacementCharacter);
    rest.remove_prefix(1);
  }
  pending_.clear();
  return repaired_;
}

boost::json::parse_options parseOptions() {
  boost::json::parse_options options;
  options.max_depth = maxJsonDepth;
  options.allow_invalid_utf8 = true;
  return options;
}

// ---------------------------------------------------------------------------
// Rewriting what Boost rejects but we accept

namespace {

// The code unit of the \uXXXX escape at text[at], if there is one.
std::optional<unsigned> escapedCodeUnit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') {
    return std::nullopt;
  }
  unsigned unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = ascii::hexValue(text[i]);
    if (digit < 0) return std::nullopt;
    unit = unit * 16 + static_cast<unsigned>(digit);
  }
  return unit;
}

// Walks the string body from text[at] (just after its opening quote, or
// anywhere inside it between escapes) to just after its closing quote, or
// to the end; `onEscape` sees each escape's offset and returns its length.
template <class OnEscape>
std::size_t skipStringBody(std::string& text, std::size_t at,
                           OnEscape onEscape) {
  while (at < text.size() && text[at] != '"') {
    at += text[at] == '\\' ? onEscape(at) : 1;
  }
  return at + 1;
}

}  // namespace

void rewriteRefused(std::string& text, bool inString) {
  const auto onEscape = [&](std::size_t at) -> std::size_t {
    const std::optional<unsigned> unit = escapedCodeUnit(text, at);
    if (!unit || *unit < 0xD800 || *unit > 0xDFFF) return 2;
    if (*unit <= 0xDBFF) {
      const std::optional<unsigned> next = escapedCodeUnit(text, at + 6);
      if (next && *next >= 0xDC00 && *next <= 0xDFFF) return 12;
    }
    text.replace(at, 6, "\\ufffd");
    return 6;
  };
  constexpr std::string_view longest = "999999999";
  std::size_t at = inString ? skipStringBody(text, 0, onEscape) : 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '"') {
      at = skipStringBody(text, at + 1, onEscape);
      continue;
    }
    ++at;
    // Outside strings an 'e' is in a number, or in "true" or "false".
    if (c != 'e' && c != 'E') continue;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
    const std::size_t digits = at;
    while (at < text.size() && text[at] == '0') ++at;
    const std::size_t significant = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at - significant <= longest.size()) continue;
    const std::size_t tail = at - longest.size();
    std::fill(text.begin() + static_cast<std::ptrdiff_t>(digits),
              text.begin() + static_cast<std::ptrdiff_t>(tail), '0');
    text.replace(tail, longest.size(), longest);
  }
}

// ---------------------------------------------------------------------------
// Failures

std::string describe(const boost::json::error_code& error, std::uint64_t offset,
                     std::string_view head) {
  namespace je = boost::json;
  if (error == je::error::too_deep) {
    return fmt::format("nesting deeper than {} levels at offset {}",
                       maxJsonDepth, offset);
  }
  if (error == je::error::exponent_overflow) {
    return fmt::format("number exponent out of range at offset {}", offset);
  }
  if (error == je::error::object_too_large ||
      error == je::error::array_too_large ||
      error == je::error::key_too_large ||
      error == je::error::string_too_large) {
    return fmt::format("value too large at offset {}", offset);
  }
  // Named as the validity check names them, which must fail where this
  // parser does.
  Flaw flaw = Flaw::syntax;
  if (error == je::error::incomplete) {
    flaw = Flaw::endOfText;
  } else if (error == je::error::extra_data) {
    flaw = Flaw::textAfterValue;
  } else if (error == je::error::expected_hex_digit) {
    flaw = Flaw::badEscape;
  }
  return json::describe(JsonFlaw{flaw, offset}, head);
}

boost::json::error_code errorOf(Flaw flaw) {
  namespace je = boost::json;
  switch (flaw) {
    case Flaw::syntax:
      return je::error::syntax;
    case Flaw::endOfText:
      return je::error::incomplete;
    case Flaw::textAfterValue:
      return je::error::extra_data;
    case Flaw::badEscape:
      return je::error::expected_hex_digit;
    case Flaw::tooDeep:
      return je::error::too_deep;
    case Flaw::numberTooLarge:
      return je::error::exponent_overflow;
  }
  return je::error::syntax;
}

bool isBeyondLimits(const boost::json::error_code& error) {
  namespace je = boost::json;
  return error == je::error::too_deep || error == je::error::object_too_large ||
         error == je::error::array_too_large ||
         error == je::error::key_too_large ||
         error == je::error::string_too_large;
}

}  // namespace jsonbatch::json
