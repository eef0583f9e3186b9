#include "json/reader.h"

#include <fmt/format.h>

#include <algorithm>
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
  void reset(std::string_view text, boost::json::storage_ptr storage,
             Integers integers) {
    values_.reset(std::move(storage));
    text_ = text;
    numberTooLargeAt_.reset();
    integers_ = integers;
    depth_ = 0;
    topIsObject_ = false;
  }

  Value release() { return values_.release(); }

  // Where the first number too large for a double starts, if there was one.
  std::optional<std::size_t> numberTooLargeAt() const {
    return numberTooLargeAt_;
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_array_begin(error_code&) {
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t size, error_code&) {
    --depth_;
    values_.push_array(size);
    return true;
  }
  bool on_object_begin(error_code&) {
    if (depth_++ == 0) topIsObject_ = true;
    return true;
  }
  bool on_object_end(std::size_t size, error_code&) {
    --depth_;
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

  // The whole text is handed over at once, so a number comes in parts only
  // where Boost would wait for more text: just before it reports the text
  // incomplete. A number's last call therefore carries its whole literal.
  bool on_number_part(string_view, error_code&) { return true; }

  // Converting an integer to double rounds to nearest, so Boost's exact
  // integer serves as is; only the sign of a zero needs the literal.
  bool on_int64(std::int64_t number, string_view literal, error_code&) {
    if (integers_ == Integers::exactInTopObject && depth_ == 1 &&
        topIsObject_) {
      values_.push_int64(number);
    } else if (number == 0 && literal.front() == '-') {
      values_.push_double(-0.0);
    } else {
      values_.push_double(static_cast<double>(number));
    }
    return true;
  }
  bool on_uint64(std::uint64_t number, string_view, error_code&) {
    values_.push_double(static_cast<double>(number));
    return true;
  }
  // Boost's own conversion is not always the nearest double, so convert the
  // literal again. A number too large for a double is a failure, but only
  // once the whole text has proved to be JSON: reading goes on with a null in
  // its place, so that a later syntax error is the one reported.
  bool on_double(double, string_view literal, error_code&) {
    double number = 0;
    if (!literalToDouble({literal.data(), literal.size()}, number)) {
      if (!numberTooLargeAt_) {
        numberTooLargeAt_ =
            static_cast<std::size_t>(literal.data() - text_.data());
      }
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
  boost::json::value_stack values_;
  std::string_view text_;
  Utf8Repair utf8_;
  std::optional<std::size_t> numberTooLargeAt_;
  Integers integers_ = Integers::doubles;
  std::size_t depth_ = 0;  // of the container being read; 0 outside all
  bool topIsObject_ = false;
};

using Parser = boost::json::basic_parser<Handler>;

boost::json::parse_options parseOptions() {
  boost::json::parse_options options;
  options.max_depth = maxJsonDepth;
  options.allow_invalid_utf8 = true;
  return options;
}

struct Attempt {
  error_code error;
  std::size_t offset = 0;
};

Attempt parseOnce(Parser& parser, std::string_view text,
                  const boost::json::storage_ptr& storage, Integers integers) {
  parser.reset();
  parser.handler().reset(text, storage, integers);
  Attempt attempt;
  attempt.offset =
      parser.write_some(false, text.data(), text.size(), attempt.error);
  // The parser stops after the value and its white space; anything left is
  // for its caller to refuse.
  if (!attempt.error && attempt.offset != text.size()) {
    attempt.error = boost::json::error::extra_data;
  }
  return attempt;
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

enum class Refusal { none, loneSurrogate, longExponent };

bool isSurrogateEscape(std::string_view text, std::size_t at) {
  const std::optional<unsigned> unit = escapedCodeUnit(text, at);
  return unit && *unit >= 0xD800 && *unit <= 0xDFFF;
}

// Boost refuses some valid texts; this tells which refusal a failed parse
// was. It reports an escaped lone surrogate as a syntax error, a bad hex
// digit or an illegal surrogate, always within twelve bytes after the
// escape's backslash.
Refusal refusalOf(const Attempt& attempt, std::string_view text) {
  namespace je = boost::json;
  const error_code& error = attempt.error;
  if (error == je::error::exponent_overflow) return Refusal::longExponent;
  if (error != je::error::syntax && error != je::error::expected_hex_digit &&
      error != je::error::illegal_leading_surrogate &&
      error != je::error::illegal_trailing_surrogate) {
    return Refusal::none;
  }
  const std::size_t from = attempt.offset > 12 ? attempt.offset - 12 : 0;
  for (std::size_t at = from; at <= attempt.offset && at < text.size(); ++at) {
    if (isSurrogateEscape(text, at)) return Refusal::loneSurrogate;
  }
  return Refusal::none;
}

// Skips the string that starts at text[at], returning the offset after its
// closing quote; `onEscape` sees each escape's offset and returns its length.
template <class OnEscape>
std::size_t skipString(std::string& text, std::size_t at, OnEscape onEscape) {
  ++at;
  while (at < text.size() && text[at] != '"') {
    at += text[at] == '\\' ? onEscape(at) : 1;
  }
  return at + 1;
}

// An escaped lone surrogate becomes an escaped U+FFFD; pairs stay.
bool rewriteLoneSurrogates(std::string& text) {
  bool changed = false;
  const auto onEscape = [&](std::size_t at) -> std::size_t {
    const std::optional<unsigned> unit = escapedCodeUnit(text, at);
    if (!unit || *unit < 0xD800 || *unit > 0xDFFF) return 2;
    if (*unit <= 0xDBFF) {
      const std::optional<unsigned> next = escapedCodeUnit(text, at + 6);
      if (next && *next >= 0xDC00 && *next <= 0xDFFF) return 12;
    }
    text.replace(at, 6, "\\ufffd");
    changed = true;
    return 6;
  };
  for (std::size_t at = 0; at < text.size();) {
    at = text[at] == '"' ? skipString(text, at, onEscape) : at + 1;
  }
  return changed;
}

// Boost counts an exponent in an int. An exponent of more than nine
// significant digits becomes 999999999 padded with zeros: the number stays
// a zero, or one too large for a double, as before.
bool rewriteLongExponents(std::string& text) {
  constexpr std::string_view longest = "999999999";
  bool changed = false;
  const auto anyEscape = [](std::size_t) -> std::size_t { return 2; };
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '"') {
      at = skipString(text, at, anyEscape);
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
    changed = true;
  }
  return changed;
}

std::string describe(const error_code& error, std::size_t offset,
                     std::string_view text) {
  namespace je = boost::json;
  std::string_view what = "syntax error";
  if (error == je::error::incomplete) {
    what = "unexpected end of text";
  } else if (error == je::error::extra_data) {
    what = "unexpected text after the value";
  } else if (error == je::error::too_deep) {
    return fmt::format("nesting deeper than {} levels at offset {}",
                       maxJsonDepth, offset);
  } else if (error == je::error::expected_hex_digit) {
    what = "invalid \\u escape";
  } else if (error == je::error::exponent_overflow) {
    what = "number exponent out of range";
  } else if (error == je::error::object_too_large ||
             error == je::error::array_too_large ||
             error == je::error::key_too_large ||
             error == je::error::string_too_large) {
    what = "value too large";
  } else if (offset == 0 && text.starts_with("\xEF\xBB\xBF")) {
    what = "unexpected byte-order mark";
  }
  return fmt::format("{} at offset {}", what, offset);
}

// Boost's refusals of texts that are JSON, but more than a Value can hold.
bool isBeyondLimits(const error_code& error) {
  namespace je = boost::json;
  return error == je::error::too_deep || error == je::error::object_too_large ||
         error == je::error::array_too_large ||
         error == je::error::key_too_large ||
         error == je::error::string_too_large;
}

Result<Value> read(std::string_view text,
                   const boost::json::storage_ptr& storage, Integers integers,
                   ReadFault& fault) {
  // Where value_stack builds arrays and objects before they move into the
  // value; it grows onto the heap only for large or deep texts.
  unsigned char temporary[BOOST_JSON_STACK_BUFFER_SIZE];
  Parser parser(parseOptions(), boost::json::storage_ptr(), temporary,
                sizeof temporary);
  Attempt attempt = parseOnce(parser, text, storage, integers);
  // Only a refused text is copied and parsed again, once per kind of
  // refusal, each rewrite fixing every instance of its kind.
  std::string rewritten;
  bool surrogatesRewritten = false;
  bool exponentsRewritten = false;
  while (attempt.error) {
    const Refusal refusal = refusalOf(attempt, text);
    bool& done = refusal == Refusal::loneSurrogate ? surrogatesRewritten
                                                   : exponentsRewritten;
    if (refusal == Refusal::none || done) break;
    done = true;
    // A refused text is never empty, so an empty copy is one not made yet.
    if (rewritten.empty()) rewritten.assign(text);
    const bool changed = refusal == Refusal::loneSurrogate
                             ? rewriteLoneSurrogates(rewritten)
                             : rewriteLongExponents(rewritten);
    if (!changed) break;
    text = rewritten;
    attempt = parseOnce(parser, text, storage, integers);
  }
  if (!attempt.error) {
    if (const std::optional<std::size_t> at =
            parser.handler().numberTooLargeAt()) {
      fault = ReadFault::cannotHold;
      return fail(
          fmt::format("number too large for a double at offset {}", *at));
    }
    return parser.handler().release();
  }
  fault = isBeyondLimits(attempt.error) ? ReadFault::cannotHold
                                        : ReadFault::notJson;
  return fail(describe(attempt.error, attempt.offset, text));
}

Result<Value> readCatching(std::string_view text,
                           const boost::json::storage_ptr& storage,
                           Integers integers, ReadFault& fault) {
  try {
    return read(text, storage, integers, fault);
  } catch (const std::bad_alloc&) {
    fault = ReadFault::cannotHold;
    return fail("out of memory while reading json");
  } catch (const std::exception& exception) {
    fault = ReadFault::cannotHold;
    return fail(fmt::format("cannot read json: {}", exception.what()));
  }
}

}  // namespace

Result<Value> readJson(std::string_view text) {
  return readJson(text, boost::json::storage_ptr());
}

Result<Value> readJson(std::string_view text,
                       boost::json::storage_ptr storage) {
  ReadFault fault = ReadFault::notJson;
  return readCatching(text, storage, Integers::doubles, fault);
}

Result<Value> readJsonRecord(std::string_view text, ReadFault& fault) {
  return readCatching(text, boost::json::storage_ptr(),
                      Integers::exactInTopObject, fault);
}

}  // namespace jsonbatch::json
