#include "json/validity.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/detail/config.hpp>
#include <utility>

#include "base/ascii.h"

namespace jsonbatch::json {

// ---------------------------------------------------------------------------
// The check

namespace {

// The size of the window through which Boost reads a string's escapes.
constexpr std::uint64_t kWindow = BOOST_JSON_STACK_BUFFER_SIZE;
// Boost reads a \u escape at once, with the one that may follow it, only
// when this many bytes from its u on are in the window and in the text.
constexpr std::uint64_t kEscapeAtOnce = 11;

bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Ends a run of plain string bytes: a quote, a backslash or a control byte.
bool endsRun(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

}  // namespace

enum class ValidityCheck::State : unsigned char {
  value,          // a value starts here, after any white space
  arrayStart,     // after [: a value or ]
  objectStart,    // after {: a name or }
  name,           // after a comma in an object
  colon,          // after a name
  afterValue,     // inside a container: a comma or its closing bracket
  afterText,      // after the top-level value: white space only
  string,         // no escape met yet in this string
  escapedString,  // after the string's first escape
  escape,         // after a backslash
  hex,            // in the digits of a \u escape
  literal,        // in true, false or null
  minus,
  zero,
  integer,
  fractionStart,
  fraction,
  exponentStart,
  exponentSign,
  exponent,
  pending,  // a flaw waits to learn how long the text is
  settled,
};

ValidityCheck::ValidityCheck() : state_(State::value) {}

ValidityCheck::ValidityCheck(std::uint64_t offset, OpenLevels open)
    : state_(State::value), levels_(std::move(open)), offset_(offset) {}

bool ValidityCheck::write(std::string_view piece) {
  if (state_ == State::settled) return false;
  take(reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
  offset_ += piece.size();
  return state_ != State::settled;
}

std::optional<JsonFlaw> ValidityCheck::finish() {
  switch (state_) {
    case State::settled:
      return flaw_;
    case State::pending:
      return pendingShort_;
    case State::afterText:
      return std::nullopt;
    case State::zero:
    case State::integer:
    case State::fraction:
    case State::exponent:
      // A number may end the text.
      endValue();
      if (state_ == State::afterText) return std::nullopt;
      return JsonFlaw{Flaw::endOfText, offset_};
    // Boost's parser fails a number cut short in one of two ways. Where it
    // would wait for more (after a minus, after an e, and after the point
    // of an integer part that went beyond 64 bits), the text ends too
    // soon; where it must have a digit at once (after the point of any
    // other integer part, and after an exponent's sign), the end is a
    // syntax error.
    case State::minus:
    case State::exponentStart:
      return JsonFlaw{Flaw::endOfText, offset_};
    case State::fractionStart:
      return JsonFlaw{overflowed_ ? Flaw::endOfText : Flaw::syntax, offset_};
    case State::exponentSign:
      return JsonFlaw{Flaw::syntax, offset_};
    default:
      return JsonFlaw{Flaw::endOfText, offset_};
  }
}

void ValidityCheck::endValue() {
  state_ = levels_.empty() ? State::afterText : State::afterValue;
}

void ValidityCheck::startNumber(bool negative, std::uint64_t mantissa,
                                State state) {
  // Every number starts afresh: one whose integer part went beyond 64 bits
  // says nothing of the next.
  negative_ = negative;
  mantissa_ = mantissa;
  overflowed_ = false;
  state_ = state;
}

void ValidityCheck::settle(Flaw kind, std::uint64_t offset) {
  flaw_ = {kind, offset};
  state_ = State::settled;
}

void ValidityCheck::startHex(std::uint64_t at) {
  windowBeforeEscape_ = windowEnd_;
  hexAt_ = at;
  hexDigits_ = 0;
  codeUnit_ = 0;
  // Too close to the window's end, Boost moves the window to the u and
  // reads byte by byte; close to the text's end it does too, but that is
  // known only once the text has ended or gone on far enough.
  hexByByte_ = windowEnd_ - at < kEscapeAtOnce;
  if (hexByByte_) windowEnd_ = at + kWindow;
  state_ = State::hex;
}

void ValidityCheck::takeHexDigit(unsigned char c, std::uint64_t at) {
  const int digit = ascii::hexValue(static_cast<char>(c));
  if (digit < 0) {
    if (hexByByte_) {
      settle(Flaw::badEscape, at);
      return;
    }
    // Read at once, the flaw is placed after those of the first three
    // digits that are hexadecimal, the ones after this included.
    pendingShort_ = {Flaw::badEscape, at};
    pendingLong_ = {Flaw::badEscape, hexAt_ + std::min(hexDigits_, 3U)};
    pendingUntil_ = hexAt_ + kEscapeAtOnce;
    pendingCountsHex_ = true;
    state_ = State::pending;
    return;
  }
  codeUnit_ = codeUnit_ * 16 + static_cast<unsigned>(digit);
  if (++hexDigits_ < 4) return;
  state_ = State::escapedString;
  const bool low = codeUnit_ >= 0xDC00 && codeUnit_ <= 0xDFFF;
  if (low && pairAt_ && *pairAt_ + 1 == hexAt_) {
    // The second half of a pair, read with the first: its own place in the
    // window did not count.
    windowEnd_ = windowBeforeEscape_;
    pairAt_.reset();
  } else if (codeUnit_ >= 0xD800 && codeUnit_ <= 0xDBFF) {
    pairAt_ = hexAt_ + 5;
  } else {
    pairAt_.reset();
  }
}

void ValidityCheck::takeWhilePending(unsigned char c, std::uint64_t at) {
  if (pendingCountsHex_ && at <= hexAt_ + 3 &&
      ascii::hexValue(static_cast<char>(c)) >= 0) {
    ++pendingLong_.offset;
  }
  if (at + 1 >= pendingUntil_) settle(pendingLong_.kind, pendingLong_.offset);
}

void ValidityCheck::take(const unsigned char* data, std::size_t size) {
  const std::uint64_t base = offset_;
  std::size_t i = 0;
  while (i < size) {
    const std::uint64_t at = base + i;
    const unsigned char c = data[i];
    switch (state_) {
      case State::value:
      case State::arrayStart:
        if (isSpace(c)) {
          ++i;
          break;
        }
        ++i;
        if (state_ == State::arrayStart && c == ']') {
          levels_.pop();
          endValue();
          break;
        }
        switch (c) {
          case '"':
            name_ = false;
            state_ = State::string;
            break;
          case '[':
            levels_.push(Container::array);
            state_ = State::arrayStart;
            break;
          case '{':
            levels_.push(Container::object);
            state_ = State::objectStart;
            break;
          case '-':
            startNumber(true, 0, State::minus);
            break;
          case '0':
            startNumber(false, 0, State::zero);
            break;
          case 't':
            literal_ = "true";
            literalAt_ = at;
            state_ = State::literal;
            break;
          case 'f':
            literal_ = "false";
            literalAt_ = at;
            state_ = State::literal;
            break;
          case 'n':
            literal_ = "null";
            literalAt_ = at;
            state_ = State::literal;
            break;
          default:
            if (!isDigit(c)) {
              settle(Flaw::syntax, at);
              return;
            }
            startNumber(false, c - '0', State::integer);
        }
        break;

      case State::objectStart:
      case State::name:
        if (isSpace(c)) {
          ++i;
          break;
        }
        if (state_ == State::objectStart && c == '}') {
          ++i;
          levels_.pop();
          endValue();
          break;
        }
        if (c != '"') {
          settle(Flaw::syntax, at);
          return;
        }
        ++i;
        name_ = true;
        state_ = State::string;
        break;

      case State::colon:
        if (isSpace(c)) {
          ++i;
          break;
        }
        if (c != ':') {
          settle(Flaw::syntax, at);
          return;
        }
        ++i;
        state_ = State::value;
        break;

      case State::afterValue: {
        if (isSpace(c)) {
          ++i;
          break;
        }
        const Container open = levels_.top();
        if (c == ',') {
          ++i;
          state_ = open == Container::object ? State::name : State::value;
          break;
        }
        if (c != (open == Container::object ? '}' : ']')) {
          settle(Flaw::syntax, at);
          return;
        }
        ++i;
        levels_.pop();
        endValue();
        break;
      }

      case State::afterText:
        if (!isSpace(c)) {
          settle(Flaw::textAfterValue, at);
          return;
        }
        ++i;
        break;

      case State::string:
      case State::escapedString: {
        std::size_t end = size;
        if (state_ == State::escapedString) {
          // Boost moves its window on where it ends.
          if (at == windowEnd_) windowEnd_ = at + kWindow;
          end = static_cast<std::size_t>(
              std::min<std::uint64_t>(size, i + (windowEnd_ - at)));
        }
        while (i < end && !endsRun(data[i])) ++i;
        if (i == end) break;
        const std::uint64_t stop = base + i;
        const unsigned char d = data[i];
        ++i;
        if (d == '"') {
          if (name_) {
            state_ = State::colon;
          } else {
            endValue();
          }
        } else if (d == '\\') {
          if (state_ == State::string) {
            // The window opens at the string's first backslash.
            windowEnd_ = stop + kWindow;
            pairAt_.reset();
          }
          state_ = State::escape;
        } else {
          settle(Flaw::syntax, stop);
          return;
        }
        break;
      }

      case State::escape:
        if (at == windowEnd_) windowEnd_ = at + kWindow;
        switch (c) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            state_ = State::escapedString;
            break;
          case 'u':
            startHex(at);
            break;
          default:
            settle(Flaw::syntax, at);
            return;
        }
        ++i;
        break;

      case State::hex:
        takeHexDigit(c, at);
        ++i;
        if (state_ == State::settled) return;
        break;

      case State::literal: {
        const std::uint64_t index = at - literalAt_;
        if (c != static_cast<unsigned char>(literal_[index])) {
          // With the whole word's length in hand, Boost compares it at once
          // and fails at its start; nearer the end, byte by byte.
          pendingShort_ = {Flaw::syntax, at};
          pendingLong_ = {Flaw::syntax, literalAt_};
          pendingUntil_ = literalAt_ + literal_.size();
          pendingCountsHex_ = false;
          state_ = State::pending;
          ++i;
          if (at + 1 >= pendingUntil_) {
            settle(pendingLong_.kind, pendingLong_.offset);
            return;
          }
          break;
        }
        ++i;
        if (index + 1 == literal_.size()) endValue();
        break;
      }

      case State::minus:
        if (!isDigit(c)) {
          settle(Flaw::syntax, at);
          return;
        }
        ++i;
        if (c == '0') {
          state_ = State::zero;
        } else {
          mantissa_ = c - '0';
          state_ = State::integer;
        }
        break;

      case State::integer:
        // Boost leaves counting an integer part at the digit that takes it
        // beyond 64 bits, and then wants a fraction digit before the text
        // may end.
        while (i < size && isDigit(data[i])) {
          if (!overflowed_) {
            constexpr std::uint64_t largestNegative = 9223372036854775808U;
            constexpr std::uint64_t largest = 18446744073709551615U;
            const std::uint64_t limit = negative_ ? largestNegative : largest;
            const auto digit = static_cast<std::uint64_t>(data[i] - '0');
            if (mantissa_ > limit / 10 ||
                (mantissa_ == limit / 10 && digit > limit % 10)) {
              overflowed_ = true;
            } else {
              mantissa_ = mantissa_ * 10 + digit;
            }
          }
          ++i;
        }
        if (i == size) break;
        [[fallthrough]];
      case State::zero: {
        const unsigned char d = data[i];
        if (d == '.') {
          ++i;
          state_ = State::fractionStart;
        } else if ((d | 32) == 'e') {
          ++i;
          state_ = State::exponentStart;
        } else {
          endValue();  // the byte is read again after the number
        }
        break;
      }

      case State::fraction:
        while (i < size && isDigit(data[i])) ++i;
        if (i == size) break;
        if ((data[i] | 32) == 'e') {
          ++i;
          state_ = State::exponentStart;
        } else {
          endValue();
        }
        break;

      case State::exponentStart:
        if (c == '+' || c == '-') {
          ++i;
          state_ = State::exponentSign;
          break;
        }
        [[fallthrough]];
      case State::fractionStart:
      case State::exponentSign:
        if (!isDigit(c)) {
          settle(Flaw::syntax, at);
          return;
        }
        ++i;
        state_ =
            state_ == State::fractionStart ? State::fraction : State::exponent;
        break;

      case State::exponent:
        while (i < size && isDigit(data[i])) ++i;
        if (i < size) endValue();
        break;

      case State::pending:
        takeWhilePending(c, at);
        ++i;
        if (state_ == State::settled) return;
        break;

      case State::settled:
        return;
    }
  }
}

}  // namespace jsonbatch::json
