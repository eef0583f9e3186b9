#include "json/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "json/validity.h"

namespace jsonbatch::json {
namespace {

// Whether integer literals in the members of the top-level object keep
// their exact value for a record's decoder.
enum class Integers { doubles, exactInTopObject };

using boost::json::error_code;
using boost::json::string_view;

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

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

// Makes the bytes of one string valid UTF-8 as they arrive, possibly in
// several parts: a sequence may be cut between two parts, so its first bytes
// wait for the next part. Each byte that is not part of a valid sequence
// becomes one U+FFFD.
class Utf8Repair {
 public:
  // Returns `part` itself when nothing needs repair, so that the common case
  // copies nothing; otherwise a view of an internal buffer, valid until the
  // next call.
  std::string_view take(std::string_view part, bool last) {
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
      repaired_.append(replacementCharacter);
      rest.remove_prefix(1);
    }
    pending_.clear();
    return repaired_;
  }

 private:
  std::string pending_;
  std::string repaired_;
};

// ---------------------------------------------------------------------------
// Numbers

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

// Converts a JSON number literal to the nearest double. Fails only when the
// literal's magnitude is beyond the largest double; too small a magnitude
// gives a zero of the literal's sign.
bool literalToDouble(std::string_view literal, double& value) {
  const char* end = literal.data() + literal.size();
  const auto [stop, error] = std::from_chars(literal.data(), end, value);
  if (error == std::errc{} && stop == end) return true;
  if (error != std::errc::result_out_of_range) return false;
  // from_chars says "out of range" for both directions and leaves the value
  // alone, so tell an underflow from an overflow by the literal's magnitude.
  if (decimalMagnitude(literal) >= 0) return false;
  value = literal.front() == '-' ? -0.0 : 0.0;
  return true;
}

// ---------------------------------------------------------------------------
// The handler for Boost's parser

class Handler {
 public:
  static constexpr std::size_t max_object_size =
      boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size =
      boost::json::string::max_size();

  Handler(boost::json::storage_ptr temporaryStorage, unsigned char* buffer,
          std::size_t bufferSize)
      : values_(std::move(temporaryStorage), buffer, bufferSize) {}

  // Prepares for a new text; `storage` is where the value will live.
  void reset(boost::json::storage_ptr storage, Integers integers) {
    values_.reset(std::move(storage));
    utf8_ = Utf8Repair();
    numberTooLargeAt_.reset();
    integers_ = integers;
    levels_.clear();
    topIsObject_ = false;
    numberParts_.clear();
    inNumber_ = false;
  }

  // The piece about to be parsed starts at `data`, `offset` bytes into the
  // text: what turns a pointer into an offset in the text.
  void beginPiece(std::uint64_t offset, const char* data) {
    pieceOffset_ = offset;
    pieceData_ = data;
  }

  Value release() { return values_.release(); }

  // The arrays and objects open where the parser has got to.
  const OpenLevels& levels() const { return levels_; }

  // Where the first number too large for a double starts, if there was one.
  std::optional<std::uint64_t> numberTooLargeAt() const {
    return numberTooLargeAt_;
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_array_begin(error_code&) {
    levels_.push(Container::array);
    return true;
  }
  bool on_array_end(std::size_t size, error_code&) {
    levels_.pop();
    values_.push_array(size);
    return true;
  }
  bool on_object_begin(error_code&) {
    if (levels_.empty()) topIsObject_ = true;
    levels_.push(Container::object);
    return true;
  }
  bool on_object_end(std::size_t size, error_code&) {
    levels_.pop();
    // value_stack keeps the last of repeated names, in the place of the first.
    values_.push_object(size);
    return true;
  }

  bool on_string_part(string_view part, std::size_t, error_code&) {
    values_.push_chars(utf8_.take(part, false));
    return true;
  }
  bool on_string(string_view part, std::size_t, error_code&) {
    values_.push_string(utf8_.take(part, true));
    return true;
  }
  bool on_key_part(string_view part, std::size_t, error_code&) {
    values_.push_chars(utf8_.take(part, false));
    return true;
  }
  bool on_key(string_view part, std::size_t, error_code&) {
    values_.push_key(utf8_.take(part, true));
    return true;
  }

  // Texts are cut only where no number is (see Cutter), so a number comes
  // in parts only at the very end of a text that is cut short; its parts are
  // kept all the same, so that the literal is always whole.
  bool on_number_part(string_view part, error_code&) {
    if (!inNumber_) {
      inNumber_ = true;
      numberStart_ = offsetOf(part.data());
      numberParts_.clear();
    }
    numberParts_.append(part.data(), part.size());
    return true;
  }

  // Converting an integer to double rounds to nearest, so Boost's exact
  // integer serves as is; only the sign of a zero needs the literal.
  bool on_int64(std::int64_t number, string_view last, error_code&) {
    const std::string_view literal = wholeLiteral(last);
    if (integers_ == Integers::exactInTopObject && levels_.size() == 1 &&
        topIsObject_) {
      values_.push_int64(number);
    } else if (number == 0 && literal.front() == '-') {
      values_.push_double(-0.0);
    } else {
      values_.push_double(static_cast<double>(number));
    }
    return true;
  }
  bool on_uint64(std::uint64_t number, string_view last, error_code&) {
    wholeLiteral(last);
    values_.push_double(static_cast<double>(number));
    return true;
  }
  // Boost's own conversion is not always the nearest double, so convert the
  // literal again. A number too large for a double is a failure, but only
  // once the whole text has proved to be JSON: reading goes on with a null in
  // its place, so that a later syntax error is the one reported.
  bool on_double(double, string_view last, error_code&) {
    const std::uint64_t start =
        inNumber_ ? numberStart_ : offsetOf(last.data());
    const std::string_view literal = wholeLiteral(last);
    double number = 0;
    if (!literalToDouble(literal, number)) {
      if (!numberTooLargeAt_) numberTooLargeAt_ = start;
      values_.push_null();
      return true;
    }
    values_.push_double(number);
    return true;
  }

  bool on_bool(bool b, error_code&) {
    values_.push_bool(b);
    return true;
  }
  bool on_null(error_code&) {
    values_.push_null();
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  std::uint64_t offsetOf(const char* at) const {
    return pieceOffset_ + static_cast<std::uint64_t>(at - pieceData_);
  }

  // The number's literal: `last` alone, or after the parts that came first.
  std::string_view wholeLiteral(string_view last) {
    if (!inNumber_) return {last.data(), last.size()};
    inNumber_ = false;
    numberParts_.append(last.data(), last.size());
    return numberParts_;
  }

  boost::json::value_stack values_;
  Utf8Repair utf8_;
  std::uint64_t pieceOffset_ = 0;
  const char* pieceData_ = nullptr;
  std::optional<std::uint64_t> numberTooLargeAt_;
  std::string numberParts_;
  std::uint64_t numberStart_ = 0;
  bool inNumber_ = false;
  Integers integers_ = Integers::doubles;
  // The containers being read, the innermost on top; none outside all.
  OpenLevels levels_;
  bool topIsObject_ = false;
};

using Parser = boost::json::basic_parser<Handler>;

boost::json::parse_options parseOptions() {
  boost::json::parse_options options;
  options.max_depth = maxJsonDepth;
  options.allow_invalid_utf8 = true;
  return options;
}

// ---------------------------------------------------------------------------
// Rewriting what Boost rejects but we accept

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// The code unit of the \uXXXX escape at text[at], if there is one.
std::optional<unsigned> escapedCodeUnit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') {
    return std::nullopt;
  }
  unsigned unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const char c = text[i];
    if (!isHex(c)) return std::nullopt;
    const unsigned digit = c <= '9'   ? static_cast<unsigned>(c - '0')
                           : c <= 'F' ? static_cast<unsigned>(c - 'A' + 10)
                                      : static_cast<unsigned>(c - 'a' + 10);
    unit = unit * 16 + digit;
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

// Boost refuses two kinds of valid text: escaped lone surrogates, and
// exponents too long for its int. Both are rewritten before it sees them,
// keeping every byte's offset: an escaped lone surrogate becomes an escaped
// U+FFFD (pairs stay), and an exponent of more than nine significant digits
// becomes 999999999 padded with zeros, so that the number stays a zero, or
// one too large for a double, as it was. `text` is a run of a text that
// starts inside a string when `inString` is set, and ends where no escape
// or number is cut (see Cutter).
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
// Cutting a text into runs that Boost reads as it reads the whole

// Boost reads a literal, an escape and the escape after it at once when the
// text in hand holds them, and byte by byte when it ends inside them, and
// the two ways can fail at different offsets ("[tru" + "x]" fails at the x,
// "[trux]" at the t). So the parser is only ever given runs that end where
// nothing can be cut: after a bracket, comma, colon or white space outside
// strings, or inside a string at least kEscapeReach bytes past its last
// escape, and never within kLiteralReach bytes of where a literal may start
// ("n[" fails at the [ when the run ends there, at the n when "n[{x" is in
// hand). What follows the last such place waits for the next piece.
constexpr std::uint64_t kEscapeReach = 16;
constexpr std::uint64_t kLiteralReach = 5;  // "false", the longest

// Where a run may end; kNowhere where none.
constexpr std::size_t kNowhere = std::numeric_limits<std::size_t>::max();

// What a byte outside strings means to the cutter.
enum class Outside : unsigned char {
  other,
  quote,
  boundary,
  exponent,
  literal
};
constexpr std::array<Outside, 256> kOutside = [] {
  std::array<Outside, 256> table{};
  for (const char c : std::string_view(",:[]{} \t\n\r")) {
    table[static_cast<unsigned char>(c)] = Outside::boundary;
  }
  table['"'] = Outside::quote;
  table['e'] = Outside::exponent;
  table['E'] = Outside::exponent;
  for (const char c : std::string_view("tfn")) {
    table[static_cast<unsigned char>(c)] = Outside::literal;
  }
  return table;
}();

class Cutter {
 public:
  struct Cuts {
    std::size_t first = kNowhere;  // the first place in the piece
    bool firstInString = false;    // whether it lies inside a string
    std::size_t last = kNowhere;   // the last place in the piece
    bool lastInString = false;
  };

  void reset() { *this = Cutter(); }

  // Goes through the next piece, which starts `offset` bytes into the text.
  Cuts scan(std::string_view piece, std::uint64_t offset) {
    Cuts cuts;
    const auto place = [&](std::size_t at, bool inString) {
      if (offset + at < reachEnd_) return;
      if (cuts.first == kNowhere) {
        cuts.first = at;
        cuts.firstInString = inString;
      }
      cuts.last = at;
      cuts.lastInString = inString;
    };
    const char* data = piece.data();
    const std::size_t size = piece.size();
    std::size_t at = 0;
    while (at < size) {
      if (inString_) {
        if (escape_ != 0) {
          at = escapeStep(data[at], at);
          continue;
        }
        const std::size_t from = at;
        at = findQuoteOrBackslash(data, at, size);
        // Every place in [from, at] past the reach of the last escape may
        // end a run.
        const std::uint64_t open = reachEnd_;
        if (offset + at >= open) {
          const std::uint64_t low =
              std::max<std::uint64_t>(offset + from, open);
          if (cuts.first == kNowhere) {
            place(static_cast<std::size_t>(low - offset), true);
          }
          place(at, true);
        }
        if (at == size) break;
        if (data[at] == '"') {
          inString_ = false;
        } else {
          escape_ = 1;
          lastEscape_ = offset + at;
          reachEnd_ = lastEscape_ + kEscapeReach;
        }
        ++at;
        continue;
      }
      const char c = data[at];
      ++at;
      switch (kOutside[static_cast<unsigned char>(c)]) {
        case Outside::quote:
          inString_ = true;
          exponent_ = Exponent::none;
          break;
        case Outside::boundary:
          exponent_ = Exponent::none;
          place(at, false);
          break;
        case Outside::exponent:
          exponentStep(c, offset + at - 1);
          break;
        case Outside::literal:
          reachEnd_ = std::max(reachEnd_, offset + at - 1 + kLiteralReach);
          exponent_ = Exponent::none;
          break;
        case Outside::other:
          // Digits and letters: only an exponent's digits count.
          if (exponent_ != Exponent::none) exponentStep(c, offset + at - 1);
          break;
      }
    }
    return cuts;
  }

  // Whether a run [from, to) (offsets in the text) may hold something to
  // rewrite; never false when it does.
  bool mayRewrite(std::uint64_t from, std::uint64_t to) const {
    return refusedSeen_ && lastRefused_ >= from && firstRefused_ < to;
  }
  // The text before `to` has gone to the parser.
  void fed(std::uint64_t to) {
    if (refusedSeen_ && lastRefused_ < to) refusedSeen_ = false;
    if (refusedSeen_) firstRefused_ = to;
  }

 private:
  enum class Exponent { none, afterE, afterSign, zeros, digits };

  static std::size_t findQuoteOrBackslash(const char* data, std::size_t at,
                                          std::size_t size) {
    if constexpr (std::endian::native == std::endian::little) {
      constexpr std::uint64_t ones = 0x0101010101010101U;
      constexpr std::uint64_t highs = 0x8080808080808080U;
      while (at + 8 <= size) {
        std::uint64_t block = 0;
        std::memcpy(&block, data + at, sizeof block);
        const std::uint64_t quotes = block ^ (ones * '"');
        const std::uint64_t slashes = block ^ (ones * '\\');
        const std::uint64_t found = ((quotes - ones) & ~quotes & highs) |
                                    ((slashes - ones) & ~slashes & highs);
        // The lowest flag is exact; borrows only disturb those above it.
        if (found != 0) {
          return at + static_cast<std::size_t>(std::countr_zero(found) / 8);
        }
        at += 8;
      }
    }
    while (at < size && data[at] != '"' && data[at] != '\\') ++at;
    return at;
  }

  // One byte of an escape: escape_ counts the bytes after its backslash.
  std::size_t escapeStep(char c, std::size_t at) {
    if (escape_ == 1) {
      escape_ = c == 'u' ? 2 : 0;
      return at + 1;
    }
    if (!isHex(c)) {
      // Not an escape Boost takes; the byte is read again as string text.
      escape_ = 0;
      return at;
    }
    if (escape_ == 2) surrogateLead_ = c == 'd' || c == 'D';
    if (escape_ == 3 && surrogateLead_ &&
        ((c >= '8' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F'))) {
      refused(lastEscape_);
    }
    escape_ = escape_ == 5 ? 0 : escape_ + 1;
    return at + 1;
  }

  void exponentStep(char c, std::uint64_t at) {
    switch (exponent_) {
      case Exponent::none:
        if (c == 'e' || c == 'E') {
          exponent_ = Exponent::afterE;
          exponentStart_ = at;
        }
        return;
      case Exponent::afterE:
        if (c == '+' || c == '-') {
          exponent_ = Exponent::afterSign;
          return;
        }
        [[fallthrough]];
      case Exponent::afterSign:
      case Exponent::zeros:
        if (c == '0') {
          exponent_ = Exponent::zeros;
        } else if (c >= '1' && c <= '9') {
          exponent_ = Exponent::digits;
          digits_ = 1;
        } else {
          exponent_ = Exponent::none;
          exponentStep(c, at);
        }
        return;
      case Exponent::digits:
        if (c >= '0' && c <= '9') {
          if (++digits_ == 10) refused(exponentStart_);
        } else {
          exponent_ = Exponent::none;
          exponentStep(c, at);
        }
        return;
    }
  }

  void refused(std::uint64_t at) {
    if (!refusedSeen_) firstRefused_ = at;
    refusedSeen_ = true;
    lastRefused_ = at;
  }

  bool inString_ = false;
  int escape_ = 0;  // 0 outside escapes; else bytes after the backslash
  bool surrogateLead_ = false;
  // Where the last escape began, in the text, and where its reach or the
  // last literal's ends: no run may end before that, inside a string or out.
  std::uint64_t lastEscape_ = 0;
  std::uint64_t reachEnd_ = 0;
  Exponent exponent_ = Exponent::none;
  std::uint64_t exponentStart_ = 0;
  int digits_ = 0;
  // The span of the text that may hold something rewriteRefused changes.
  bool refusedSeen_ = false;
  std::uint64_t firstRefused_ = 0;
  std::uint64_t lastRefused_ = 0;
};

// ---------------------------------------------------------------------------
// Failures

std::string describe(const error_code& error, std::uint64_t offset,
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

// The parser's error for a flaw the validity check found, which describe
// then names as it names the parser's.
error_code errorOf(Flaw flaw) {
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
  }
  return je::error::syntax;
}

// Boost's refusals of texts that are JSON, but more than a Value can hold.
bool isBeyondLimits(const error_code& error) {
  namespace je = boost::json;
  return error == je::error::too_deep || error == je::error::object_too_large ||
         error == je::error::array_too_large ||
         error == je::error::key_too_large ||
         error == je::error::string_too_large;
}

}  // namespace

// ---------------------------------------------------------------------------
// The stream

struct JsonStream::State {
  // Where value_stack builds arrays and objects before they move into the
  // value; it grows onto the heap only for large or deep texts.
  unsigned char temporary[BOOST_JSON_STACK_BUFFER_SIZE];
  Parser parser{parseOptions(), boost::json::storage_ptr(), temporary,
                sizeof temporary};
  Integers integers = Integers::doubles;
  Cutter cutter;
  // What follows the last place a run may end, waiting for more text.
  std::string held;
  bool heldInString = false;
  // A run that had to be rewritten, or joined from held bytes and a piece.
  std::string run;
  std::uint64_t received = 0;  // bytes written so far
  std::uint64_t parsed = 0;    // of them, given to the parser
  std::string head;            // the text's first bytes, for describe
  // Set once the text has failed: Boost's error, or one of ours.
  error_code error;
  std::uint64_t errorAt = 0;
  std::optional<std::string> failure;
  // Where the parser stopped at its depth limit, the rest of the text goes
  // through a check that needs no depth, so that a text that is not JSON
  // fails as such however deep it goes; `checking` while it wants more.
  std::optional<ValidityCheck> beyond;
  bool checking = false;

  bool failed() const { return error || failure; }
  // Whether the outcome is known, whatever text follows.
  bool settled() const { return failed() && !checking; }

  void checkBeyond(std::string_view rest) {
    if (checking) checking = beyond->write(rest);
  }

  void reset(boost::json::storage_ptr storage, Integers kind) {
    parser.reset();
    parser.handler().reset(std::move(storage), kind);
    integers = kind;
    cutter.reset();
    held.clear();
    heldInString = false;
    received = 0;
    parsed = 0;
    head.clear();
    error = {};
    errorAt = 0;
    failure.reset();
    beyond.reset();
    checking = false;
    // One huge run is not kept for the rest of the process.
    if (run.capacity() > (std::size_t{1} << 20)) std::string().swap(run);
  }

  // Gives the parser the run of text that starts at `parsed`.
  void parse(std::string_view text, bool inString, bool last) {
    if (cutter.mayRewrite(parsed, parsed + text.size())) {
      if (text.data() != run.data()) run.assign(text);
      rewriteRefused(run, inString);
      text = run;
    }
    cutter.fed(parsed + text.size());
    parser.handler().beginPiece(parsed, text.data());
    // Boost wants a pointer even for nothing.
    const char* data = text.empty() ? head.data() : text.data();
    error_code code;
    const std::size_t taken = parser.write_some(!last, data, text.size(), code);
    if (code) {
      error = code;
      errorAt = parsed + taken;
      if (code == boost::json::error::too_deep) {
        beyond.emplace(errorAt, parser.handler().levels());
        checking = true;
        checkBeyond(text.substr(taken));
      }
    } else if (taken != text.size()) {
      // The parser stops after the value and its white space.
      error = boost::json::error::extra_data;
      errorAt = parsed + taken;
    }
    parsed += text.size();
  }

  void write(std::string_view piece) {
    if (head.size() < 3) {
      head.append(piece.substr(0, 3 - head.size()));
    }
    if (beyond) {
      received += piece.size();
      checkBeyond(piece);
      return;
    }
    const Cutter::Cuts cuts = cutter.scan(piece, received);
    received += piece.size();
    if (cuts.last == kNowhere) {
      held.append(piece);
      return;
    }
    // What was held, with the piece up to its first place, is one run.
    if (!held.empty() || cuts.first != 0) {
      run.assign(held);
      run.append(piece.substr(0, cuts.first));
      parse(run, heldInString, false);
      if (failed()) {
        checkBeyond(piece.substr(cuts.first));
        return;
      }
    }
    if (cuts.last != cuts.first) {
      parse(piece.substr(cuts.first, cuts.last - cuts.first),
            cuts.firstInString, false);
      if (failed()) {
        checkBeyond(piece.substr(cuts.last));
        return;
      }
    }
    held.assign(piece.substr(cuts.last));
    heldInString = cuts.lastInString;
  }

  Result<Value> finish() {
    if (!failed()) {
      run.assign(held);
      parse(run, heldInString, true);
    }
    if (beyond) {
      // Too deep to hold, unless it is not JSON at all.
      if (const std::optional<JsonFlaw> flaw = beyond->finish()) {
        error = errorOf(flaw->kind);
        errorAt = flaw->offset;
      }
    }
    if (failure) return fail(*failure);
    if (!error) {
      if (const std::optional<std::uint64_t> at =
              parser.handler().numberTooLargeAt()) {
        return fail(
            fmt::format("number too large for a double at offset {}", *at));
      }
      return parser.handler().release();
    }
    return fail(describe(error, errorAt, head));
  }
};

JsonStream::JsonStream() : state_(std::make_unique<State>()) {}
JsonStream::JsonStream(JsonStream&&) noexcept = default;
JsonStream& JsonStream::operator=(JsonStream&&) noexcept = default;
JsonStream::~JsonStream() = default;

void JsonStream::reset(boost::json::storage_ptr storage) {
  state_->reset(std::move(storage), Integers::doubles);
}

bool JsonStream::write(std::string_view piece) {
  State& state = *state_;
  if (state.settled()) return false;
  try {
    state.write(piece);
  } catch (const std::bad_alloc&) {
    state.failure = "out of memory while reading json";
    state.checking = false;
  } catch (const std::exception& exception) {
    state.failure = fmt::format("cannot read json: {}", exception.what());
    state.checking = false;
  }
  return !state.settled();
}

Result<Value> JsonStream::finish() {
  try {
    return state_->finish();
  } catch (const std::bad_alloc&) {
    return fail("out of memory while reading json");
  } catch (const std::exception& exception) {
    return fail(fmt::format("cannot read json: {}", exception.what()));
  }
}

std::uint64_t JsonStream::size() const { return state_->received; }

namespace {

Result<Value> readWhole(std::string_view text,
                        const boost::json::storage_ptr& storage,
                        Integers integers, ReadFault& fault) {
  JsonStream::State state;
  state.reset(storage, integers);
  Result<Value> value = [&]() -> Result<Value> {
    try {
      state.write(text);
      return state.finish();
    } catch (const std::bad_alloc&) {
      return fail("out of memory while reading json");
    } catch (const std::exception& exception) {
      return fail(fmt::format("cannot read json: {}", exception.what()));
    }
  }();
  if (!value) {
    fault = state.error && !isBeyondLimits(state.error) ? ReadFault::notJson
                                                        : ReadFault::cannotHold;
  }
  return value;
}

}  // namespace

Result<Value> readJson(std::string_view text) {
  return readJson(text, boost::json::storage_ptr());
}

Result<Value> readJson(std::string_view text,
                       boost::json::storage_ptr storage) {
  ReadFault fault = ReadFault::notJson;
  return readWhole(text, storage, Integers::doubles, fault);
}

Result<Value> readJsonRecord(std::string_view text, ReadFault& fault) {
  return readWhole(text, boost::json::storage_ptr(), Integers::exactInTopObject,
                   fault);
}

}  // namespace jsonbatch::json
