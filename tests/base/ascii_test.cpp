/*
 * Checks the character helpers on plain ASCII, on bytes from 0x80 up and at the edges of each
 * class. Folding and comparing may touch the letters A to Z and a to z alone, so UTF-8 text passes
 * through unchanged, and the two hex helpers have to undo each other.
 */
#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace jsonbatch::ascii {
namespace {

// Protocol names and our own file formats fold ASCII letters only: a byte
// of a UTF-8 sequence is never a letter, whatever the locale says.
TEST(Ascii, FoldsOnlyAsciiLetters) {
  // The bytes C3 84 are a capital A with diaeresis, and its small form C3 A4 differs by the same
  // bit 0x20 as ASCII letters do; folding by that bit without a range check would change it.
  EXPECT_EQ(lowerCase("Content-TYPE: X-\xC3\x84\xC5\xBF"),
            "content-type: x-\xC3\x84\xC5\xBF");
  EXPECT_EQ(upperCase("get p\xC3\xA4th"), "GET P\xC3\xA4TH");
  // Counted in an int, since an unsigned char would wrap from 0xFF to 0 and the loop would never
  // end. Where char is signed, the helpers get negative values here.
  for (int byte = 0x80; byte <= 0xFF; ++byte) {
    const char c = static_cast<char>(byte);
    EXPECT_EQ(toLower(c), c) << byte;
    EXPECT_EQ(toUpper(c), c) << byte;
    EXPECT_FALSE(isTokenChar(c)) << byte;
    EXPECT_FALSE(isSpace(c)) << byte;
    EXPECT_EQ(hexValue(c), -1) << byte;
  }
}

TEST(Ascii, ComparesIgnoringCase) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Authorization", "authorization", true},
      {"COOKIE2", "cookie2", true},
      {"", "", true},
      {"cookie", "cookie2", false},
      {"[", "{", false},  // 0x5B and 0x7B differ by the case bit alone
      {"\xC3\x84", "\xC3\xA4", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equalsIgnoringCase(c.a, c.b), c.equal) << c.a << " ~ " << c.b;
  }
  EXPECT_TRUE(startsWithIgnoringCase("HTTP/1.1 200", "http/"));
  // A text shorter than the prefix is no match, even though all of it agrees.
  EXPECT_FALSE(startsWithIgnoringCase("HTT", "http/"));
}

TEST(Ascii, ClassifiesTokenSpaceAndHexCharacters) {
  for (const char c : std::string_view("!#$%&'*+-.^_`|~09azAZ")) {
    EXPECT_TRUE(isTokenChar(c)) << c;
  }
  for (const char c : std::string_view(" \t\"(),/:;<=>?@[\\]{}\x7F")) {
    EXPECT_FALSE(isTokenChar(c)) << static_cast<int>(c);
  }
  // Tested apart from the loops, because a string_view made from a literal ends at the first NUL.
  EXPECT_FALSE(isTokenChar('\0'));
  for (const char c : std::string_view(" \t\n\v\f\r")) EXPECT_TRUE(isSpace(c));
  EXPECT_FALSE(isSpace('\0'));
  EXPECT_EQ(hexValue('0'), 0);
  EXPECT_EQ(hexValue('9'), 9);
  EXPECT_EQ(hexValue('a'), 10);
  EXPECT_EQ(hexValue('F'), 15);
  EXPECT_EQ(hexValue('g'), -1);
  EXPECT_EQ(hexValue('G'), -1);
  for (unsigned value = 0; value < 16; ++value) {
    EXPECT_EQ(hexValue(hexDigit(value, HexLetters::lower)),
              static_cast<int>(value));
    EXPECT_EQ(hexValue(hexDigit(value, HexLetters::upper)),
              static_cast<int>(value));
  }
  // Only the low four bits count: 0xab gives the digit for 0xb.
  EXPECT_EQ(hexDigit(0xab, HexLetters::lower), 'b');
  EXPECT_EQ(hexDigit(0xab, HexLetters::upper), 'B');
}

}  // namespace
}  // namespace jsonbatch::ascii
