#pragma once

// Tells whether a text is exactly one JSON value (RFC 8259) with nothing
// but white space around it, building nothing and never recursing: all it
// keeps is one bit per open array or object, so a text of any depth is
// checked in time linear in its length and in a bit of memory per level.
//
// A text that is not JSON fails where the reader's parser (Boost's, as
// json/reader.cpp runs it) fails on the whole text: the same kind of flaw at
// the same byte offset. That is what lets a text nested deeper than the
// reader holds still fail with the reader's own words when it is not JSON.
// As the reader does, the check takes bytes that are not UTF-8 inside
// strings, escaped lone surrogates and exponents of any length.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/tokenizer.h"

namespace jsonbatch::json {

class ValidityCheck {
 public:
  // Checks a text from its first byte.
  ValidityCheck();

  // Checks the rest of a text from `offset` bytes in, where a value starts
  // inside the containers `open`: what a parser that stopped there had
  // read was JSON so far.
  ValidityCheck(std::uint64_t offset, OpenLevels open);

  // Takes the next piece. False once the outcome is settled; later pieces
  // then change nothing and may be left out.
  bool write(std::string_view piece);

  // The text's first flaw, or none when it is exactly one JSON value. Call
  // once, after the last piece.
  std::optional<JsonFlaw> finish();

 private:
  enum class State : unsigned char;

  void take(const unsigned char* data, std::size_t size);
  void endValue();
  void startNumber(bool negative, std::uint64_t mantissa, State state);
  void settle(Flaw kind, std::uint64_t offset);
  void startEscape(std::uint64_t at);
  void startHex(std::uint64_t at);
  void takeHexDigit(unsigned char c, std::uint64_t at);
  void takeWhilePending(unsigned char c, std::uint64_t at);

  State state_;
  OpenLevels levels_;
  std::uint64_t offset_ = 0;  // of the next byte
  // In a string: whether it is a name.
  bool name_ = false;
  // Boost reads a string's escapes through a window of a fixed size that it
  // moves on when it reaches its end; a \u escape close to the window's end,
  // or to the text's, is read byte by byte, which places a flaw in its
  // digits differently. windowEnd_ is where the current window ends.
  std::uint64_t windowEnd_ = 0;
  std::uint64_t windowBeforeEscape_ = 0;
  // Where a \u escape starts that would complete a surrogate pair with the
  // one before it; such a pair is read at once.
  std::optional<std::uint64_t> pairAt_;
  // The \u escape being read: where its u is, its digits so far, and
  // whether it is read byte by byte for certain.
  std::uint64_t hexAt_ = 0;
  unsigned hexDigits_ = 0;
  unsigned codeUnit_ = 0;
  bool hexByByte_ = false;
  // true, false or null: which, and how many of its letters have come.
  std::string_view literal_;
  std::uint64_t literalAt_ = 0;
  // A number: its sign, its integer digits so far as Boost counts them, and
  // whether they went beyond 64 bits.
  bool negative_ = false;
  std::uint64_t mantissa_ = 0;
  bool overflowed_ = false;
  // A flaw whose offset depends on whether the text reaches pendingUntil_
  // bytes: pendingLong_ if it does, pendingShort_ if it ends before.
  std::uint64_t pendingUntil_ = 0;
  JsonFlaw pendingLong_;
  JsonFlaw pendingShort_;
  bool pendingCountsHex_ = false;
  JsonFlaw flaw_;
};

}  // namespace jsonbatch::json
