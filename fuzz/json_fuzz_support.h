#pragma once

// What both fuzz targets need: our UTF-8 rule written independently of the
// reader and the writer, and a way to stop with a message that libFuzzer
// reports along with the input.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace jsonbatch::fuzz {

[[noreturn]] inline void failCheck(const std::string& what) {
  std::fprintf(stderr, "check failed: %s\n", what.c_str());
  std::abort();
}

// Takes a view, so that a check in a loop costs no allocation when it holds.
inline void check(bool condition, std::string_view what) {
  if (!condition) failCheck(std::string(what));
}

// Each byte that does not begin a whole valid sequence becomes U+FFFD. Done
// by decoding the code point and testing its range, rather than by the
// second-byte ranges the reader and writer use, so that a mistake in either
// way shows as a difference.
inline std::string repairUtf8(std::string_view text) {
  static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    const std::size_t length = lead >= 0xF8   ? 0
                               : lead >= 0xF0 ? 4
                               : lead >= 0xE0 ? 3
                               : lead >= 0xC0 ? 2
                                              : 0;
    bool valid = length != 0 && i + length <= text.size();
    std::uint32_t point = lead & (0x7Fu >> length);
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      point = (point << 6) | (next & 0x3Fu);
    }
    valid = valid && point >= smallest[length] && point <= 0x10FFFF &&
            (point < 0xD800 || point > 0xDFFF);
    if (valid) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace jsonbatch::fuzz
