#pragma once

// How a string's bytes and a number are written as JSON text: shared by the
// writer of values and the reader that turns answers straight into text, so
// that both give byte-identical text for the same data.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/ascii.h"
#include "json/byte_scan.h"

namespace jsonbatch::json {

struct Escape {
  std::array<char, 6> text{};
  std::uint8_t size = 0;  // 0: the byte is written as is
};

namespace rules {

constexpr Escape named(char letter) { return {{'\\', letter}, 2}; }

constexpr Escape unicode(unsigned byte) {
  return {{'\\', 'u', '0', '0',
           ascii::hexDigit(byte >> 4, ascii::HexLetters::lower),
           ascii::hexDigit(byte, ascii::HexLetters::lower)},
          6};
}

}  // namespace rules

// How each ASCII byte is written. Of the control bytes only line feed,
// carriage return and tab have a short escape; backspace and form feed are
// written \u0008 and \u000c like the rest. Markup characters are escaped
// so that the text can be pasted into HTML or XML without changing its
// meaning.
inline constexpr std::array<Escape, 128> kAsciiEscapes = [] {
  std::array<Escape, 128> table{};
  for (unsigned byte = 0; byte < 0x20; ++byte) {
    table[byte] = rules::unicode(byte);
  }
  table['"'] = rules::named('"');
  table['\\'] = rules::named('\\');
  table['\n'] = rules::named('n');
  table['\r'] = rules::named('r');
  table['\t'] = rules::named('t');
  table['<'] = rules::unicode('<');
  table['>'] = rules::unicode('>');
  table['&'] = rules::unicode('&');
  return table;
}();

// Each ASCII byte as it is written, the byte itself or its escape, in
// eight bytes of which the last holds how many of the others count: eight
// bytes are copied for every one, without a branch on which it is.
inline constexpr std::array<std::array<char, 8>, 128> kAsciiWritten = [] {
  std::array<std::array<char, 8>, 128> table{};
  for (unsigned byte = 0; byte < 128; ++byte) {
    const Escape& escape = kAsciiEscapes[byte];
    if (escape.size == 0) {
      table[byte][0] = static_cast<char>(byte);
      table[byte][7] = 1;
    } else {
      for (std::size_t i = 0; i < escape.size; ++i) {
        table[byte][i] = escape.text[i];
      }
      table[byte][7] = static_cast<char>(escape.size);
    }
  }
  return table;
}();

// Bytes from 0x80 on are read as UTF-8. Valid sequences are written as is,
// except the two line terminators that JavaScript does not allow in string
// literals; each byte that is not part of a valid sequence is replaced.
inline constexpr std::string_view kLineSeparator = "\\u2028";       // E2 80 A8
inline constexpr std::string_view kParagraphSeparator = "\\u2029";  // E2 80 A9
inline constexpr std::string_view kReplacementEscape = "\\ufffd";

// True for the bytes the scanning loop must stop at; derived from the table
// above so that there is one place to change.
inline constexpr std::array<bool, 256> kStop = [] {
  std::array<bool, 256> stop{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    stop[byte] = byte >= 0x80 || kAsciiEscapes[byte].size != 0;
  }
  return stop;
}();

// Whether any of the eight bytes of `word` is one kStop marks; a flag that a
// borrow sets only adds false alarms to a word that has a real one, never
// makes one of a word that has none.
constexpr bool anyStop(std::uint64_t word) {
  const std::uint64_t nonAscii = word & kByteHighs;
  const std::uint64_t control = (word - 0x20 * kByteOnes) & ~word & kByteHighs;
  // '"' (0x22) and '&' (0x26) differ only in bit 2, '<' (0x3c) and '>'
  // (0x3e) only in bit 1.
  const std::uint64_t quoteOrAmpersand =
      bytesEqual(word | 0x04 * kByteOnes, 0x26);
  const std::uint64_t angle = bytesEqual(word | 0x02 * kByteOnes, 0x3e);
  const std::uint64_t backslash = bytesEqual(word, 0x5c);
  return (nonAscii | control | quoteOrAmpersand | angle | backslash) != 0;
}

// A UTF-8 sequence at p, whose lead byte is 0x80 or more: its length when
// it is whole and valid, 0 when its lead byte starts no valid one, or
// kUtf8Cut when it may still be one but `end` cuts it, which a tokenizer
// fed in pieces must tell apart.
inline constexpr std::size_t kUtf8Cut = 5;

inline std::size_t utf8Sequence(const unsigned char* p,
                                const unsigned char* end) {
  const unsigned lead = p[0];
  std::size_t length = 0;
  // The second byte's range rules out overlong forms, surrogates and code
  // points above U+10FFFF.
  unsigned low = 0x80;
  unsigned high = 0xbf;
  if (lead < 0xc2 || lead >= 0xf5) return 0;
  if (lead < 0xe0) {
    length = 2;
  } else if (lead < 0xf0) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (p + i == end) return kUtf8Cut;
    if (p[i] < low || p[i] > high) return 0;
    low = 0x80;
    high = 0xbf;
  }
  return length;
}

// The length of the valid UTF-8 sequence at `p`, whose first byte is at
// least 0x80, or 0 when that byte starts none: a continuation byte, an
// overlong form, an encoded surrogate, a code point above U+10FFFF or a
// sequence cut short by `end`.
inline std::size_t utf8SequenceLength(const unsigned char* p,
                                      const unsigned char* end) {
  const std::size_t length = utf8Sequence(p, end);
  return length == kUtf8Cut ? 0 : length;
}

// Hands `text` to `put(const char*, std::size_t)` escaped, without the
// quotes around it: runs of bytes written as they are, and the escapes
// between them.
template <class Put>
void escapeString(std::string_view text, Put&& put) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p != end) {
    // Find the next byte that is not written as is: through plain ASCII
    // eight bytes at a time, then byte by byte, which also passes valid
    // UTF-8 sequences without a word check wasted on each.
    const unsigned char* const run = p;
    while (end - p >= 8 &&
           !anyStop(loadWord(reinterpret_cast<const char*>(p)))) {
      p += 8;
    }
    std::size_t sequence = 0;
    while (p != end) {
      if (!kStop[*p]) {
        ++p;
      } else if (*p >= 0x80 && (sequence = utf8SequenceLength(p, end)) != 0 &&
                 !(sequence == 3 && p[0] == 0xe2 && p[1] == 0x80 &&
                   (p[2] == 0xa8 || p[2] == 0xa9))) {
        p += sequence;
      } else {
        break;
      }
    }
    if (p != run) {
      put(reinterpret_cast<const char*>(run),
          static_cast<std::size_t>(p - run));
    }
    if (p == end) break;

    if (*p < 0x80) {
      // Escapes come crowded in markup, code and logs: the ASCII bytes
      // from here are written into a buffer, escaped or not, and handed on
      // at once, until eight plain ones in a row send the scan back to
      // looking eight bytes at a time.
      constexpr std::size_t kRoom = 256;
      char buffer[kRoom + 8];
      std::size_t used = 0;
      std::size_t plain = 0;
      while (p != end && *p < 0x80 && used <= kRoom && plain < 8) {
        const std::array<char, 8>& written = kAsciiWritten[*p++];
        std::memcpy(buffer + used, written.data(), 8);
        const auto size = static_cast<unsigned char>(written[7]);
        used += size;
        plain = size == 1 ? plain + 1 : 0;
      }
      // `used` stays within the buffer; the bound says so to compilers
      // that otherwise see a copy that may run past it.
      put(buffer, std::min(used, sizeof(buffer)));
    } else if (sequence == 0) {
      put(kReplacementEscape.data(), kReplacementEscape.size());
      ++p;
    } else {
      const std::string_view separator =
          p[2] == 0xa8 ? kLineSeparator : kParagraphSeparator;
      put(separator.data(), separator.size());
      p += 3;
    }
  }
}

// Room that writeFiniteNumber needs: "-0.00000" and 17 digits, or "-" and
// 21 digits, in plain form; "-d." and 16 digits and "e-308" in exponent
// form.
inline constexpr std::size_t kNumberRoom = 32;

// How many digits a number's shortest form likely has: most numbers of
// service data have few, for which there is a quicker way than the general
// search; a number read from a literal of more than 15 significant digits
// has many, and the quicker way is not tried.
enum class Digits { few, many };

// Writes a finite `number` at `at`, which has kNumberRoom bytes, in the
// shortest form that reads back as the same double, and returns the end.
char* writeFiniteNumber(char* at, double number, Digits likely = Digits::few);

}  // namespace jsonbatch::json
