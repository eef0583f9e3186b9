// The tokenizer must give the same events, and fail the same way at the
// same offset, however a text is cut. The offsets in these tables are
// written out by hand from the rule (the first byte that no JSON text has
// there, or the end of a text that ends too soon), not taken from any
// reader, so that a tokenizer wrong in the same way as a reader built on
// it is still caught.

#include "json/tokenizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.h"
#include "support/json_text.h"
#include "support/text_files.h"

namespace jsonbatch::json {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A string's decoded text as the events show it: printable ASCII as it is,
// a backslash doubled, every other byte as \xNN.
std::string shown(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Through a signed char, a byte such as 0xC3 would be negative: it would count as below 0x20
    // and give a negative index into the digits.
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\\') {
      // Doubling keeps the words unambiguous: a decoded text of the four characters \x41 shows as
      // \\x41, which can't be taken for a byte shown in hexadecimal.
      out += "\\\\";
    } else if (byte >= 0x20 && byte < 0x7F) {
      out += c;
    } else {
      constexpr std::string_view digits = "0123456789abcdef";
      out += "\\x";
      // The high half of the byte comes first: 0xC3 takes digits[12] and digits[3] and shows as
      // \xc3. The digits are lower case, so the expected strings in the tables have to be too.
      out += digits[byte >> 4];
      out += digits[byte & 15];
    }
  }
  return out;
}

// Whether every byte is part of a valid UTF-8 sequence, by decoding each
// code point and checking its range: another way than the tokenizer's.
bool isValidUtf8(std::string_view text) {
  // The loop header has no step; the body moves on by the length of the sequence it has just
  // accepted, so an empty text is valid.
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte alone gives the length. Bytes 0x80 to 0xBF only continue a sequence, and 0xF8
    // and up begin none, so both get 0. The leads 0xC0 and 0xC1 pass here as length 2 and are
    // refused below, because their code points are too small.
    const std::size_t length = lead < 0x80   ? 1
                               : lead < 0xC0 ? 0
                               : lead < 0xE0 ? 2
                               : lead < 0xF0 ? 3
                               : lead < 0xF8 ? 4
                                             : 0;
    // This must come before the inner loop, which reads text[i + k] for each further byte without
    // looking at the end of the text again.
    if (length == 0 || i + length > text.size()) return false;
    // The mask drops the length bits of the lead: 0x7F >> 2 is 0x1F for two bytes, 0x0F for three
    // and 0x07 for four. For C3 A9 the lead leaves 3, and the next byte makes it 3 << 6 | 0x29,
    // which is 0xE9.
    std::uint32_t point = length == 1 ? lead : lead & (0x7Fu >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = point << 6 | (next & 0x3Fu);
    }
    // Indexed by length, the smallest code point that needs that many bytes; anything below it is
    // an overlong form. C0 AF decodes to 0x2F, below 0x80, and fails. Entry 0 only fills the place
    // of a length that has already been refused.
    constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // F4 90 80 80 decodes to 0x110000, just past the last code point, and ED A0 80 to 0xD800, the
    // first surrogate. Both are well formed bit by bit, so only this range check refuses them.
    if (point < smallest[length] || point > 0x10FFFF ||
        (point >= 0xD800 && point <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

// Writes down every event as a word; a key's or string's text once whole.
class Recorder {
 public:
  void beginObject() { add("{"); }
  void endObject() { add("}"); }
  void beginArray() { add("["); }
  void endArray() { add("]"); }
  // The start of a key or string leaves no word of its own; the word is added at its end. So a
  // text that fails inside a string shows nothing of it: {"a\x01":1} records only the opening
  // brace.
  void beginKey() { text_.clear(); }
  void endKey() { endText("k:"); }
  void beginString() { text_.clear(); }
  void endString() { endText("s:"); }
  // Runs are joined in text_, so how many runs a string arrives in doesn't show in the events.
  // That lets one expected line serve for each way of cutting the text, while rules about single
  // runs are checked here and noted in problems_.
  void chars(std::string_view run, ChunkKind kind) {
    if (run.empty()) problems_ += " (an empty run)";
    if (kind == ChunkKind::verbatim) {
      // Such a run is written as it stands.
      std::string written;
      // appendString adds the quotes and whatever escapes the writer uses, so the result equals
      // the quoted run only if no byte of it needed escaping.
      appendString(written, run);
      if (written != "\"" + std::string(run) + "\"") {
        problems_ += " (a verbatim run the writer escapes: " + shown(run) + ")";
      }
    }
    // The run is copied because the string may go on in a later piece, while a string_view only
    // refers to the bytes it was given.
    text_ += run;
  }
  // A literal with "e999" in it stands for one beyond a double.
  bool number(const NumberText& number) {
    const std::string_view literal = number.literal;
    // The places of the point and the exponent are searched for afresh and compared with those the
    // tokenizer reports. For -0.5e-3 they are 2 and 4, counted from the start of the literal with
    // its sign; a part that is absent must be kNone.
    const std::size_t point = literal.find('.');
    const std::size_t exponent = literal.find_first_of("eE");
    if (number.point !=
            (point == std::string_view::npos ? NumberText::kNone : point) ||
        number.exponent != (exponent == std::string_view::npos
                                ? NumberText::kNone
                                : exponent)) {
      problems_ += " (the parts of " + std::string(literal) + " misplaced)";
    }
    // The word is added before the answer is returned, so a refused number still appears among the
    // events.
    add("n:" + std::string(literal));
    // False tells the tokenizer that the number doesn't fit a double. Only the spelling decides:
    // 2e999 and 1e99999999999 are refused, while 1e400 is accepted, and so is -1e-99999999999,
    // whose e is followed by a minus sign.
    return literal.find("e999") == std::string_view::npos;
  }
  void boolean(bool value) { add(value ? "true" : "false"); }
  void null() { add("null"); }

  // Problems are appended to the events, so a single one makes the comparison with an expected
  // line fail without any check of its own in the tests.
  std::string events() const { return events_ + problems_; }

 private:
  void add(const std::string& event) {
    // The space goes only between words, so a text with no events gives an empty string and its
    // expected line begins with " | ".
    if (!events_.empty()) events_ += ' ';
    events_ += event;
  }
  void endText(std::string_view kind) {
    // The check is on the joined text, so a code point told in two runs would still count as
    // valid. It covers both keys and strings, as both end here.
    if (!isValidUtf8(text_)) problems_ += " (not UTF-8: " + shown(text_) + ")";
    add(std::string(kind) + shown(text_));
  }

  // Nothing clears the events, not even a reset of the tokenizer, so a recorder used for two texts
  // holds the words of both.
  std::string events_;
  // One buffer serves keys and strings alike: each begin empties it and each end turns it into a
  // word before the next can start.
  std::string text_;
  std::string problems_;
};

// The events of `text` cut at `cuts`, then " | " and its failure, or
// "JSON".
std::string tokenize(std::string_view text,
                     const std::vector<std::size_t>& cuts,
                     std::uint64_t maxDepth = maxJsonDepth) {
  // The handler is made before the tokenizer that is given it, and so outlives it. Both are new
  // for each call, so no state passes from one way of cutting to the next.
  Recorder recorder;
  Tokenizer<Recorder> tokenizer(recorder, maxDepth);
  tokenizer.reset();
  std::size_t from = 0;
  // Cuts must be in ascending order and within the text: a smaller one after a larger would make
  // cut - from wrap round. Equal cuts, or a cut at 0, are allowed and write an empty piece, which
  // must change nothing.
  for (const std::size_t cut : cuts) {
    tokenizer.write(text.substr(from, cut - from));
    from = cut;
  }
  // The rest after the last cut, which is the whole text if there are no cuts and an empty piece
  // if the last one lies at the end.
  tokenizer.write(text.substr(from));
  const std::optional<JsonFlaw> flaw = tokenizer.finish();
  // Pieces after a failure are left out, and only those.
  if (!(flaw && isNotJson(flaw->kind)) && tokenizer.size() != text.size()) {
    return "lost bytes";
  }
  return recorder.events() + " | " +
         (flaw ? describe(*flaw, tokenizer.head()) : "JSON");
}

// The uncut text is the measure for the others: the tables compare it with lines written by hand,
// and expectSameHoweverCut compares each other way of cutting with it.
std::string whole(std::string_view text) { return tokenize(text, {}); }

// Whole, split in two everywhere (or at a sample of offsets in a long
// text), in three everywhere for a short one, a byte at a time, and in pieces
// of irregular sizes: all the same.
void expectSameHoweverCut(std::string_view text) {
  const std::string expected = whole(text);
  // Up to 2000 bytes each offset is tried; beyond that about 200 of them, evenly spaced. A text of
  // 20002 bytes gets a step of 100 and is split at 0, 100 and so on up to 20000.
  const std::size_t step = text.size() <= 2000 ? 1 : text.size() / 200;
  for (std::size_t cut = 0; cut <= text.size(); cut += step) {
    // A failed ASSERT leaves only this function, so a caller going through a table still runs its
    // remaining cases.
    ASSERT_EQ(tokenize(text, {cut}), expected) << "cut at " << cut;
  }
  if (text.size() <= 40) {
    for (std::size_t first = 0; first <= text.size(); ++first) {
      // Starting the second cut at the first includes an empty middle piece. The number of pairs
      // grows with the square of the length: 40 bytes already make 861 of them.
      for (std::size_t second = first; second <= text.size(); ++second) {
        ASSERT_EQ(tokenize(text, {first, second}), expected)
            << "cut at " << first << " and " << second;
      }
    }
  }
  if (text.size() <= 20000) {
    // Cuts at 1, 2 and so on up to size - 1 make each piece one byte long. This is the way that
    // interrupts each escape, word, number and multi-byte sequence at each place it can be
    // interrupted.
    std::vector<std::size_t> bytes;
    for (std::size_t cut = 1; cut < text.size(); ++cut) bytes.push_back(cut);
    ASSERT_EQ(tokenize(text, bytes), expected) << "byte by byte";
  }
  std::vector<std::size_t> irregular;
  // The cut moves on by the gap, and then a new gap from 1 to 23 is worked out. The cuts fall at
  // 3, 4, 12, 23, 32 and 50, so the pieces have 3, 1, 8, 11, 9 and 18 bytes. The + 1 keeps the gap
  // from becoming 0, which would end the progress of the loop.
  for (std::size_t cut = 3, gap = 1; cut < text.size();
       gap = gap * 7 % 23 + 1) {
    irregular.push_back(cut);
    cut += gap;
  }
  ASSERT_EQ(tokenize(text, irregular), expected) << "irregular pieces";
}

// The text is a std::string so that it can hold NUL bytes. A case with one needs the s suffix on
// its literal; a plain literal would be cut short at the NUL.
struct Case {
  std::string text;
  std::string expected;  // events, " | ", then the failure or "JSON"
};

void expectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(shown(c.text.substr(0, 80)));
    // Only this comparison uses the hand-written line. The call after it compares the tokenizer
    // with itself, so it finds differences between cuts but not an answer that is wrong in the
    // same way each time.
    EXPECT_EQ(whole(c.text), c.expected);
    expectSameHoweverCut(c.text);
  }
}

// Once the outermost value is complete, any byte but white space is unexpected text after the
// value, even a bracket or a slash; before that, or inside a container, it is a syntax error. In
// "1 2" the space at 1 is passed over and the failure lies at 2. A form feed is not white space in
// JSON.
TEST(Tokenizer, FailsAroundAndBetweenValuesWhereTheTextStopsBeingJson) {
  expectCases({
      {"", " | unexpected end of text at offset 0"},
      {" \t\r\n", " | unexpected end of text at offset 4"},
      {"\xEF\xBB\xBF{}", " | unexpected byte-order mark at offset 0"},
      {"\xEF\xBB", " | syntax error at offset 0"},
      {"1 2", "n:1 | unexpected text after the value at offset 2"},
      {"{} []", "{ } | unexpected text after the value at offset 3"},
      {"[] ]", "[ ] | unexpected text after the value at offset 3"},
      {"\f1", " | syntax error at offset 0"},
      {"1\f", "n:1 | unexpected text after the value at offset 1"},
      {"\"a\" \"b\"", "s:a | unexpected text after the value at offset 4"},
      {"// c\n1", " | syntax error at offset 0"},
      {"1 // c", "n:1 | unexpected text after the value at offset 2"},
      {"[1 /* c */]", "[ n:1 | syntax error at offset 3"},
      {"[1]/", "[ n:1 ] | unexpected text after the value at offset 3"},
      {"x", " | syntax error at offset 0"},
      {"]", " | syntax error at offset 0"},
      {"}", " | syntax error at offset 0"},
      {":", " | syntax error at offset 0"},
      {",", " | syntax error at offset 0"},
      {"\x00"s, " | syntax error at offset 0"},
      {"[\x00]"s, "[ | syntax error at offset 1"},
      {" \n 7 \r\n", "n:7 | JSON"},
  });
}

// The failure lies at the byte that can't follow, not at the one that led to it: "[1,]" fails at
// the bracket at 3, because the comma before it was still allowed. Values complete by then have
// been told, so n:1 stands in the events.
TEST(Tokenizer, FailsInArraysAndObjectsWhereTheTextStopsBeingJson) {
  expectCases({
      {"[", "[ | unexpected end of text at offset 1"},
      {"[1", "[ n:1 | unexpected end of text at offset 2"},
      {"[1,", "[ n:1 | unexpected end of text at offset 3"},
      {"[1,]", "[ n:1 | syntax error at offset 3"},
      {"[,1]", "[ | syntax error at offset 1"},
      {"[1 2]", "[ n:1 | syntax error at offset 3"},
      {"[1:2]", "[ n:1 | syntax error at offset 2"},
      {"[1}", "[ n:1 | syntax error at offset 2"},
      {"[]]", "[ ] | unexpected text after the value at offset 2"},
      {"[[]", "[ [ ] | unexpected end of text at offset 3"},
      {"{", "{ | unexpected end of text at offset 1"},
      {"{\"a\"", "{ k:a | unexpected end of text at offset 4"},
      {"{\"a\":", "{ k:a | unexpected end of text at offset 5"},
      {"{\"a\":1", "{ k:a n:1 | unexpected end of text at offset 6"},
      {"{\"a\":1,", "{ k:a n:1 | unexpected end of text at offset 7"},
      {"{\"a\":1,}", "{ k:a n:1 | syntax error at offset 7"},
      {"{,}", "{ | syntax error at offset 1"},
      {"{1:2}", "{ | syntax error at offset 1"},
      {"{\"a\" 1}", "{ k:a | syntax error at offset 5"},
      {"{\"a\"::1}", "{ k:a | syntax error at offset 5"},
      {"{\"a\":1]", "{ k:a n:1 | syntax error at offset 6"},
      {"{\"a\":1 \"b\":2}", "{ k:a n:1 | syntax error at offset 7"},
      {"{'a':1}", "{ | syntax error at offset 1"},
      {"{a:1}", "{ | syntax error at offset 1"},
      {"{\"a\":}", "{ k:a | syntax error at offset 5"},
      {"{}x", "{ } | unexpected text after the value at offset 2"},
      {"{\"a\":{}}}",
       "{ k:a { } } | unexpected text after the value at offset 8"},
      {R"({"a":{"b":[1,{"c":null,"d":[true,false]}],"e":""},"f":-0.5e-3})",
       "{ k:a { k:b [ n:1 { k:c null k:d [ true false ] } ] k:e s: } k:f "
       "n:-0.5e-3 } | JSON"},
      {" [ { } , [ ] , { \"\" : [ ] } ] ", "[ { } [ ] { k: [ ] } ] | JSON"},
  });
}

// A word fails at its first wrong letter, wherever the text is cut: the
// same offset whether or not the rest of the word is in hand.
TEST(Tokenizer, FailsInAWordAtItsFirstWrongLetter) {
  // A word is told as soon as its last letter is read, whatever follows: "[truex]" gives true and
  // then fails at the x. A word broken off gives no event, and it ends as end of text only if no
  // byte follows it.
  expectCases({
      {"t", " | unexpected end of text at offset 1"},
      {"tr", " | unexpected end of text at offset 2"},
      {"tru", " | unexpected end of text at offset 3"},
      {"true", "true | JSON"},
      {"truex", "true | unexpected text after the value at offset 4"},
      {"trUe", " | syntax error at offset 2"},
      {"[t]", "[ | syntax error at offset 2"},
      {"[tr]", "[ | syntax error at offset 3"},
      {"[tru]", "[ | syntax error at offset 4"},
      {"[trux]", "[ | syntax error at offset 4"},
      {"[tx]", "[ | syntax error at offset 2"},
      {"[true]", "[ true ] | JSON"},
      {"[truex]", "[ true | syntax error at offset 5"},
      {"f", " | unexpected end of text at offset 1"},
      {"fals", " | unexpected end of text at offset 4"},
      {"falsx", " | syntax error at offset 4"},
      {"false", "false | JSON"},
      {"fAlse", " | syntax error at offset 1"},
      {"[fals]", "[ | syntax error at offset 5"},
      {"[falsex]", "[ false | syntax error at offset 6"},
      {"n", " | unexpected end of text at offset 1"},
      {"nul", " | unexpected end of text at offset 3"},
      {"nulx", " | syntax error at offset 3"},
      {"null", "null | JSON"},
      {"nulll", "null | unexpected text after the value at offset 4"},
      {"Null", " | syntax error at offset 0"},
      {"[n[", "[ | syntax error at offset 2"},
      {"n[{x", " | syntax error at offset 1"},
      {"[nul,1]", "[ | syntax error at offset 4"},
      {"[null,nul]", "[ null | syntax error at offset 9"},
      {"{\"t\":t8ue}", "{ k:t | syntax error at offset 6"},
      {"{\"a\":t,1}", "{ k:a | syntax error at offset 6"},
      {"nulf", " | syntax error at offset 3"},
      {"[f]  ", "[ | syntax error at offset 2"},
  });
}

// A number is told only when complete, so "1.5e" leaves no event. A leading zero ends the integer
// part: "01" is the number 0 with text after it at offset 1. The second point of "1.5.5" likewise
// ends a valid 1.5.
TEST(Tokenizer, FailsInANumberWhereItStopsBeingOne) {
  expectCases({
      {"-", " | unexpected end of text at offset 1"},
      {"-x", " | syntax error at offset 1"},
      {"[-]", "[ | syntax error at offset 2"},
      {"-0", "n:-0 | JSON"},
      {"-01", "n:-0 | unexpected text after the value at offset 2"},
      {"01", "n:0 | unexpected text after the value at offset 1"},
      {"[01]", "[ n:0 | syntax error at offset 2"},
      {"[-01]", "[ n:-0 | syntax error at offset 3"},
      {"00", "n:0 | unexpected text after the value at offset 1"},
      {"1.", " | unexpected end of text at offset 2"},
      {"1.x", " | syntax error at offset 2"},
      {"[1.]", "[ | syntax error at offset 3"},
      {"1.5", "n:1.5 | JSON"},
      {"1.5e", " | unexpected end of text at offset 4"},
      {"1e", " | unexpected end of text at offset 2"},
      {"1e+", " | unexpected end of text at offset 3"},
      {"1e-x", " | syntax error at offset 3"},
      {"1ex", " | syntax error at offset 2"},
      {"[1e]", "[ | syntax error at offset 3"},
      {"[1e+]", "[ | syntax error at offset 4"},
      {"1E5", "n:1E5 | JSON"},
      {"1e05", "n:1e05 | JSON"},
      {"[1e5,2]", "[ n:1e5 n:2 ] | JSON"},
      {"1x", "n:1 | unexpected text after the value at offset 1"},
      {"[1x]", "[ n:1 | syntax error at offset 2"},
      {"0.", " | unexpected end of text at offset 2"},
      {"-.5", " | syntax error at offset 1"},
      {".5", " | syntax error at offset 0"},
      {"+1", " | syntax error at offset 0"},
      {"1.e5", " | syntax error at offset 2"},
      {"0e", " | unexpected end of text at offset 2"},
      {"0e1", "n:0e1 | JSON"},
      {"-0.0e-0", "n:-0.0e-0 | JSON"},
      {"0x10", "n:0 | unexpected text after the value at offset 1"},
      {"1.5.5", "n:1.5 | unexpected text after the value at offset 3"},
      {"1e5e5", "n:1e5 | unexpected text after the value at offset 3"},
      {"18446744073709551616.", " | unexpected end of text at offset 21"},
      {"123456789012345678901234.5e", " | unexpected end of text at offset 27"},
      {"[123456789012345678901234,0.",
       "[ n:123456789012345678901234 | unexpected end of text at offset 28"},
      {"[12345678901234567890123456789012345.x123]",
       "[ | syntax error at offset 37"},
      {"[1e0000000000000000000001, -1e-99999999999]",
       "[ n:1e0000000000000000000001 n:-1e-99999999999 ] | JSON"},
      // Integer parts of 64 bits and more end as any other.
      {"18446744073709551615.", " | unexpected end of text at offset 21"},
      {"18446744073709551615.x", " | syntax error at offset 21"},
      {"18446744073709551616.x", " | syntax error at offset 21"},
      {"-9223372036854775808.", " | unexpected end of text at offset 21"},
      {"-9223372036854775809.", " | unexpected end of text at offset 21"},
      {"123456789012345678901234.", " | unexpected end of text at offset 25"},
      {"123456789012345678901234e", " | unexpected end of text at offset 25"},
      {"[123456789012345678901234.]", "[ | syntax error at offset 26"},
      {"[1210123456123453394590,0.",
       "[ n:1210123456123453394590 | unexpected end of text at offset 26"},
      {"[18446744073709551616,0.",
       "[ n:18446744073709551616 | unexpected end of text at offset 24"},
      {"[18446744073709551616,1.",
       "[ n:18446744073709551616 | unexpected end of text at offset 24"},
      {"[-9223372036854775809,-0.",
       "[ n:-9223372036854775809 | unexpected end of text at offset 25"},
      {"[123456789012345678901234.5,0.",
       "[ n:123456789012345678901234.5 | unexpected end of text at offset 30"},
      {"[123456789012345678901234e1,0.",
       "[ n:123456789012345678901234e1 | unexpected end of text at offset 30"},
      {"{\"a\":123456789012345678901234,\"b\":0.",
       "{ k:a n:123456789012345678901234 k:b | unexpected end of text at "
       "offset 36"},
      {"[123456789012345678901234,0.e",
       "[ n:123456789012345678901234 | syntax error at offset 28"},
      {"[123456789012345678901234,0e",
       "[ n:123456789012345678901234 | unexpected end of text at offset 28"},
      {"[1e0000000000000000000001, 1e99999999999, -1e-99999999999]",
       "[ n:1e0000000000000000000001 n:1e99999999999 n:-1e-99999999999 ] | "
       "number too large for a double at offset 27"},
      {"[1e400, 1e400,]", "[ n:1e400 n:1e400 | syntax error at offset 14"},
      {"[1.5e308, 1e309]", "[ n:1.5e308 n:1e309 ] | JSON"},
      // Long literals, valid and not.
      {"[12345678901234567890123456789012345.678901234567890123456789]",
       "[ n:12345678901234567890123456789012345.678901234567890123456789 ] | "
       "JSON"},
      {"[-12345678901234567890123456789012345e+1234567890123456789012345]",
       "[ n:-12345678901234567890123456789012345e+1234567890123456789012345 ] "
       "| JSON"},
      {"[-x2345678901234567890123456789012345678901234567890123456789]",
       "[ | syntax error at offset 2"},
      {"[0.12345678901234567890123456789012345678901234567890123456789]",
       "[ n:0.12345678901234567890123456789012345678901234567890123456789 ] | "
       "JSON"},
      {"[0.x2345678901234567890123456789012345678901234567890123456789]",
       "[ | syntax error at offset 3"},
      {"[1234567890123456.1234567890123456789e1234567890123456789012]",
       "[ n:1234567890123456.1234567890123456789e1234567890123456789012 ] | "
       "JSON"},
      {"[-1234567.1234567890123456789e-1234567890123456789012345678]",
       "[ n:-1234567.1234567890123456789e-1234567890123456789012345678 ] | "
       "JSON"},
  });
}

TEST(Tokenizer, FailsInAStringWhereItStopsBeingOne) {
  expectCases({
      {"\"", " | unexpected end of text at offset 1"},
      {"\"abc", " | unexpected end of text at offset 4"},
      {"\"a\\", " | unexpected end of text at offset 3"},
      {"\"a\\x\"", " | syntax error at offset 3"},
      {"\"\\'\"", " | syntax error at offset 2"},
      {"\"\\U0041\"", " | syntax error at offset 2"},
      {"\"a\x01b\"", " | syntax error at offset 2"},
      {"\"a\tb\"", " | syntax error at offset 2"},
      {"\"a\nb\"", " | syntax error at offset 2"},
      {"\"\x1f\"", " | syntax error at offset 1"},
      {"\"\x7f\"", "s:\\x7f | JSON"},
      {"{\"a\x01\":1}", "{ | syntax error at offset 3"},
      {"{\"\\q\":1}", "{ | syntax error at offset 3"},
      {"\"\\u", " | unexpected end of text at offset 3"},
      {"\"\\u1", " | unexpected end of text at offset 4"},
      {"\"\\u123", " | unexpected end of text at offset 6"},
      {"\"\\u1234", " | unexpected end of text at offset 7"},
      {"\"\\u\"", " | invalid \\u escape at offset 3"},
      {"\"\\u12\"", " | invalid \\u escape at offset 5"},
      {"\"\\u12G4\"", " | invalid \\u escape at offset 5"},
      {"\"\\uZ\"", " | invalid \\u escape at offset 3"},
      {R"(["\uZ234 and then some more text"])",
       "[ | invalid \\u escape at offset 4"},
      {R"(["\u1Z34 and then some more text"])",
       "[ | invalid \\u escape at offset 5"},
      {R"(["\u12Z4 and then some more text"])",
       "[ | invalid \\u escape at offset 6"},
      {R"(["\u123Z and then some more text"])",
       "[ | invalid \\u escape at offset 7"},
      {R"(["\uD800\uDCZ4 and then some more text"])",
       "[ | invalid \\u escape at offset 12"},
      // After an escaped lone surrogate, later flaws still show.
      {R"(["\ud800" x])", "[ s:\\xef\\xbf\\xbd | syntax error at offset 10"},
      {R"(["\ud800\u12G4"])", "[ | invalid \\u escape at offset 12"},
      {R"(["\ud83d\ude00", "\uD83D\uDE0"])",
       "[ s:\\xf0\\x9f\\x98\\x80 | invalid \\u escape at offset 29"},
      {"\"\\/\"", "s:/ | JSON"},
      {"\"caf\xC3\" \xE2\x82",
       "s:caf\\xef\\xbf\\xbd | unexpected text after the value at offset 7"},
      {"\"\\", " | unexpected end of text at offset 2"},
      {"\"\\u12", " | unexpected end of text at offset 5"},
      {"\"\\u1234\"", "s:\\xe1\\x88\\xb4 | JSON"},
      {"\"\\uD800\\uDC0\"", " | invalid \\u escape at offset 12"},
      {R"(["\u202+\u2029"])", "[ | invalid \\u escape at offset 7"},
      {R"({"\u006}\n":1})", "{ | invalid \\u escape at offset 7"},
      {R"(["\uZZ34 and then some more text"])",
       "[ | invalid \\u escape at offset 4"},
      {R"(["\uZ2Z4 and then some more text"])",
       "[ | invalid \\u escape at offset 4"},
      {R"(["\uZZZZ and then some more text"])",
       "[ | invalid \\u escape at offset 4"},
      {R"(["\u1ZZZ and then some more text"])",
       "[ | invalid \\u escape at offset 5"},
      {R"(["\uD800\uZ234 and then some more text"])",
       "[ | invalid \\u escape at offset 10"},
      {R"(["\uD800\uD800\u12Z4 and then some more text"])",
       "[ | invalid \\u escape at offset 18"},
      {"[\"\\u1Z34\"]", "[ | invalid \\u escape at offset 5"},
      {"[\"\\u1Z34\"]  ", "[ | invalid \\u escape at offset 5"},
      {"[\"\\u1Z34 \"]   ", "[ | invalid \\u escape at offset 5"},
      {"\"\\u1Z", " | invalid \\u escape at offset 4"},
      {"\"\\u1Z3", " | invalid \\u escape at offset 4"},
  });
}

// What the handler is told of a string: escapes decoded, every byte that
// is not part of a valid UTF-8 sequence and every escaped lone surrogate
// one U+FFFD, and runs the writer writes as they are told apart.
TEST(Tokenizer, DecodesStringsByOurRules) {
  const std::string r = "\\xef\\xbf\\xbd";  // U+FFFD, as shown
  expectCases({
      {R"("\"\\\/\b\f\n\r\t\u0041\u00e9\u20AC")",
       "s:\"\\\\/\\x08\\x0c\\x0a\\x0d\\x09A\\xc3\\xa9\\xe2\\x82\\xac | JSON"},
      {R"("\ud83d\ude00")", "s:\\xf0\\x9f\\x98\\x80 | JSON"},
      {R"("\u0000<>&")", "s:\\x00<>& | JSON"},
      {R"("\ud800")", "s:" + r + " | JSON"},
      {R"("\udc00")", "s:" + r + " | JSON"},
      {R"("a\ud800b")", "s:a" + r + "b | JSON"},
      {R"("\ud800\n")", "s:" + r + "\\x0a | JSON"},
      {R"("\ud800\u0041")", "s:" + r + "A | JSON"},
      {R"("\udc00\ud800")", "s:" + r + r + " | JSON"},
      {R"("\ud800\ud800\udc00")", "s:" + r + "\\xf0\\x90\\x80\\x80 | JSON"},
      {R"("\\ud800 \\\ud800")", "s:\\\\ud800 \\\\" + r + " | JSON"},
      {"\"a\xC3\xA9z\xF0\x9F\x98\x80\"",
       "s:a\\xc3\\xa9z\\xf0\\x9f\\x98\\x80 | JSON"},
      {"\"\xFF\"", "s:" + r + " | JSON"},
      {"\"\x80\xBF\"", "s:" + r + r + " | JSON"},
      {"\"\xC3\"", "s:" + r + " | JSON"},
      {"\"\xC3(\"", "s:" + r + "( | JSON"},
      {"\"\xE2\x82\"", "s:" + r + r + " | JSON"},
      {"\"\xE2\x82\xE2\x82\xAC\"", "s:" + r + r + "\\xe2\\x82\\xac | JSON"},
      {"\"\xF0\x9F\x98\"", "s:" + r + r + r + " | JSON"},
      // Overlong forms, an encoded surrogate, beyond U+10FFFF.
      {"\"\xC0\xAF\"", "s:" + r + r + " | JSON"},
      {"\"\xE0\x80\xAF\"", "s:" + r + r + r + " | JSON"},
      {"\"\xF0\x8F\xBF\xBF\"", "s:" + r + r + r + r + " | JSON"},
      {"\"\xED\xA0\x80\"", "s:" + r + r + r + " | JSON"},
      {"\"\xF4\x90\x80\x80\"", "s:" + r + r + r + r + " | JSON"},
      {"\"\xF5\x80\"", "s:" + r + r + " | JSON"},
      // A bad byte before an escape, or a line terminator, stays what it is.
      {"\"\xC3\\n\"", "s:" + r + "\\x0a | JSON"},
      {"\"\xE2\x82\\u00e9\"", "s:" + r + r + "\\xc3\\xa9 | JSON"},
      {"\"\xE2\x80\xA8\xE2\x80\xA9\"",
       "s:\\xe2\\x80\\xa8\\xe2\\x80\\xa9 | JSON"},
      {"{\"\xFF\\u00e9\": \"\xED\xBF\xBF\"}",
       "{ k:" + r + "\\xc3\\xa9 s:" + r + r + r + " } | JSON"},
  });
}

// Cut anywhere in a long string of escapes, markup, multi-byte and bad
// sequences, the text the handler is told is the same.
TEST(Tokenizer, TellsALongStringTheSameHoweverItIsCut) {
  std::string body;
  for (int i = 0; i < 300; ++i) {
    body += R"(<a href=\"x\">&amp;</a>\n \u00e9\ud83d\ude00 )";
    body += "plain text, long enough to make a run of its own: ";
    // Valid sequences of two, three and four bytes and U+2028 come first, then FF, which begins no
    // sequence, and E2 82, which the space breaks off.
    body += "\xC3\xA9\xE6\xBC\xA2\xF0\x9F\x98\x80\xE2\x80\xA8\xFF\xE2\x82 ";
    // A lone surrogate directly before an escaped backslash: the tokenizer has to look at the next
    // escape to see that it isn't the other half, and must then still decode it.
    body += R"(\ud800\\)";
  }
  // The first string is good and is told in full; the second is the same but for a bad escape at
  // its very end, so the failure comes only after both have been gone through.
  const std::string text = "[\"" + body + "\", \"" + body + "x\\q\"]";
  // The last three bytes are the q, the quote and the bracket, so size - 3 is the q, the byte
  // after the backslash.
  EXPECT_TRUE(whole(text).ends_with("syntax error at offset " +
                                    std::to_string(text.size() - 3)));
  expectSameHoweverCut(text);
  // The text is over 20000 bytes, so the byte-by-byte pass above is skipped; pieces of 7 bytes are
  // the small regular ones it gets instead.
  for (const std::size_t size :
       {std::size_t{7}, std::size_t{100}, std::size_t{4096}}) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = size; at < text.size(); at += size) {
      cuts.push_back(at);
    }
    EXPECT_EQ(tokenize(text, cuts), whole(text)) << "pieces of " << size;
  }
}

// A bad \u escape far into a long string, behind other escapes, a pair of
// surrogates or none, fails at its first digit that is not hexadecimal,
// however far in it lies and wherever the text is cut around it.
TEST(Tokenizer, PlacesABadEscapeAtItsDigitHoweverFarIntoAString) {
  const struct {
    std::string_view escape;
    std::size_t badDigit;  // from the backslash
  } badEscapes[] = {{R"(\u1Z34)", 3}, {R"(\uZ2Z4)", 2}, {R"(\u123Z)", 5}};
  for (const auto& bad : badEscapes) {
    for (const std::string_view before : {"", R"(\ud83d\ude00)", "\\n"}) {
      for (const std::size_t far : {std::size_t{4096}, std::size_t{8192}}) {
        // The bad escape begins at 4 + gap, so the 29 gaps slide it across the offset in far: for
        // 4096 it starts at 4076 at first and at 4104 at last.
        for (std::size_t gap = far - 24; gap <= far + 4; ++gap) {
          std::string text = "[\"\\n";
          // Taking off the length of what comes before keeps the bad escape at the same offset for
          // all three beginnings. The gap is at least 4072 and the longest beginning 12 bytes, so
          // the difference can't wrap.
          text.append(gap - before.size(), 'a');
          text += before;
          const std::size_t at = text.size() + bad.badDigit;
          text += bad.escape;
          text.append(30, 'b');
          text += "\"]";
          SCOPED_TRACE(std::string(bad.escape) + " after " +
                       std::to_string(gap) + " " + std::string(before));
          const std::string expected =
              "[ | invalid \\u escape at offset " + std::to_string(at);
          ASSERT_EQ(whole(text), expected);
          for (std::size_t cut = at - 8; cut <= at + 8; ++cut) {
            // The first cut, a third of the way in, lies well before at - 8, which keeps the cuts
            // in the ascending order tokenize needs. The second goes from 8 bytes before the bad
            // digit to 8 after it, so it also falls inside the escape.
            ASSERT_EQ(tokenize(text, {text.size() / 3, cut}), expected)
                << "cut at " << cut;
          }
        }
      }
    }
  }
}

// A number comes whole however it is cut; one beyond a double fails the
// text at its start, but only once the text has proved to be JSON.
TEST(Tokenizer, TellsNumbersWholeAndFailsTooLargeOnesAtTheirStart) {
  // A refused number doesn't stop the events: both 2e999 and 3e999 are told, and the offset stays
  // that of the first. A later flaw that makes the text no JSON at all takes its place, as the
  // bracket in "[1e999, ]" does.
  expectCases({
      {"[12345678901234567890123456789, -0.000001e-7]",
       "[ n:12345678901234567890123456789 n:-0.000001e-7 ] | JSON"},
      {"[1, 2e999, 3e999]",
       "[ n:1 n:2e999 n:3e999 ] | number too large for a double at offset 4"},
      {"{\"a\": -1e999}",
       "{ k:a n:-1e999 } | number too large for a double at offset 6"},
      {"[1e999, ]", "[ n:1e999 | syntax error at offset 8"},
      {"[1e999", "[ n:1e999 | unexpected end of text at offset 6"},
  });
}

// The parts are repeated as they are and need not match: a longer close gives brackets too many,
// and an empty one leaves the levels open. A depth of 2 with "[", "1" and "]" gives "[[1]]".
std::string nested(std::size_t depth, std::string_view open,
                   std::string_view inner, std::string_view close) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// Past its depth the handler hears nothing more, and the text fails at the
// bracket that opened the level too many, unless it is not JSON at all.
TEST(Tokenizer, StopsTellingPastItsDepthAndChecksTheRest) {
  // With a bound of 3 the fourth bracket is the one too many, and objects count as levels like
  // arrays. A number below it isn't told and so can't be refused. In the last case the depth at 10
  // is reported although the number at 1 came first, so too deep outranks too large.
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"[[[1]]]", "[ [ [ n:1 ] ] ] | JSON"},
      {"[[[[1]]]]", "[ [ [ | nesting deeper than 10000 levels at offset 3"},
      {"[[{\"a\":[1e999]}]]",
       "[ [ { k:a | nesting deeper than 10000 levels at offset 7"},
      {"[[[[1]]]", "[ [ [ | unexpected end of text at offset 8"},
      {"[[[[1]]]]]", "[ [ [ | unexpected text after the value at offset 9"},
      {"[[[[tru]]]]", "[ [ [ | syntax error at offset 7"},
      {"[[[{\"a\": \"\\u12Z4\"}]]]", "[ [ [ | invalid \\u escape at offset 14"},
      {"[[[[1]]}]", "[ [ [ | syntax error at offset 7"},
      {"[1e999, [[[1]]]]",
       "[ n:1e999 [ [ | nesting deeper than 10000 levels at offset 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The depth's own words name the reader's depth whatever the bound.
    EXPECT_EQ(tokenize(c.text, {}, 3), c.expected);
    for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
      EXPECT_EQ(tokenize(c.text, {cut}, 3), c.expected) << "cut at " << cut;
    }
  }
  // One bracket more than allowed: the first 10000 take the offsets 0 to 9999, so the one too many
  // is at 10000.
  const std::string deeper = nested(maxJsonDepth + 1, "[", "", "]");
  EXPECT_TRUE(whole(deeper).ends_with(
      "nesting deeper than 10000 levels at offset 10000"));
  EXPECT_TRUE(whole(nested(maxJsonDepth, "[", "", "]")).ends_with("] | JSON"));
  // Each opening is 6 bytes long and adds two levels. 5000 of them reach the full 10000 levels in
  // 30000 bytes, and the array of the next one, at offset 30000, is too deep.
  EXPECT_TRUE(whole(nested(maxJsonDepth / 2 + 1, "[{\"a\":", "1", "}]"))
                  .ends_with("nesting deeper than 10000 levels at offset "
                             "30000"));
  // The brackets take 20002 bytes, so the comma is at that offset. Its failure replaces the one
  // for depth, which shows that levels past the bound are still counted and closed correctly.
  EXPECT_TRUE(
      whole(deeper + ",")
          .ends_with("unexpected text after the value at offset 20002"));
  // 10001 brackets open and 20002 close. The first 10001 closing ones end the value at offset
  // 20002, where the next bracket is already text after it.
  EXPECT_TRUE(whole(nested(maxJsonDepth + 1, "[", "", "]]"))
                  .ends_with("unexpected text after the value at offset "
                             "20002"));
  // 10001 openings of 5 bytes and the digit make 50006 bytes, and the end of the text there
  // outranks the depth passed long before.
  EXPECT_TRUE(whole(nested(maxJsonDepth + 1, "{\"a\":", "1", ""))
                  .ends_with("unexpected end of text at offset 50006"));
}

// Ten million open brackets are a plain failure: no stack is exhausted and
// what is kept of the levels is a bit each.
TEST(Tokenizer, EndsAnyDepthWithAPlainFailure) {
  // A handler that keeps nothing, so the memory measured below is the tokenizer's alone. Its
  // number accepts every literal, which leaves depth and the end of the text as the outcomes here.
  struct Nothing {
    void beginObject() {}
    void endObject() {}
    void beginArray() {}
    void endArray() {}
    void beginKey() {}
    void endKey() {}
    void beginString() {}
    void endString() {}
    void chars(std::string_view, ChunkKind) {}
    bool number(const NumberText&) { return true; }
    void boolean(bool) {}
    void null() {}
  } nothing;
  Tokenizer<Nothing> tokenizer(nothing);
  const std::string open(10000000, '[');
  // The same tokenizer reads both texts, so the second round also checks that a reset clears ten
  // million open levels.
  for (const bool closed : {false, true}) {
    tokenizer.reset();
    tokenizer.write(open);
    // A bit for each level is 1.25 million bytes; the limit is 2.5 million, which leaves room for
    // a buffer that has grown to nearly twice its need. A byte for each level would fail.
    EXPECT_LT(tokenizer.memory(), open.size() / 4);
    if (closed) {
      tokenizer.write("1");
      tokenizer.write(std::string(open.size(), ']'));
      EXPECT_EQ(tokenizer.finish(), (JsonFlaw{Flaw::tooDeep, maxJsonDepth}));
    } else {
      // With the brackets left open the text is no JSON, so its end at ten million is reported and
      // not the level too many at 10000.
      EXPECT_EQ(tokenizer.finish(), (JsonFlaw{Flaw::endOfText, open.size()}));
    }
  }
}

// Every text of the conformance suite: the y_ ones read, the n_ ones fail,
// and all give the same events and failure however cut.
TEST(Tokenizer, ReadsTheConformanceSuiteTheSameInPieces) {
  const fs::path folder =
      fs::path(JSONBATCH_TEST_DATA_DIR) / "json_conformance";
  std::vector<fs::path> paths;
  for (const char* kind : {"y", "n", "i"}) {
    for (const auto& entry : fs::directory_iterator(folder / kind)) {
      paths.push_back(entry.path());
    }
  }
  // Without a lower bound, empty folders would let the test pass having read nothing.
  ASSERT_GE(paths.size(), 200U);
  // A directory is listed in no particular order; sorting makes the texts run, and fail, in the
  // same order each time.
  std::sort(paths.begin(), paths.end());
  for (const fs::path& path : paths) {
    const std::string name = path.filename().string();
    SCOPED_TRACE(name);
    const std::string text = test::readFile(path);
    const std::string outcome = whole(text);
    if (name.starts_with("y_")) {
      EXPECT_TRUE(outcome.ends_with(" | JSON"));
    }
    // Numbers too large are the reader of numbers' to refuse.
    if (name.starts_with("n_") && !name.starts_with("n_number_too_large")) {
      EXPECT_FALSE(outcome.ends_with(" | JSON"));
    }
    // Each problem the recorder notes begins with a space and a parenthesis, and no hand-written
    // line exists here to expose one. Strings are shown as they are, so a text whose own string
    // holds these two characters would fail here too.
    EXPECT_EQ(outcome.find(" ("), std::string::npos) << outcome;
    expectSameHoweverCut(text);
  }
}

TEST(Tokenizer, StartsAfreshAfterReset) {
  Recorder first;
  Tokenizer<Recorder> tokenizer(first);
  tokenizer.reset();
  tokenizer.write("[\"ab");
  tokenizer.write("\\u12");
  // The first piece fills offsets 0 to 3 and the second 4 to 7, ending inside the escape. The x at
  // 8 is where a third digit should be, so write reports the failure at once with false.
  EXPECT_FALSE(tokenizer.write("x"));
  EXPECT_EQ(tokenizer.finish(), (JsonFlaw{Flaw::badEscape, 8}));
  // The reset comes after a failure in the middle of an escape, in a string, in an array. Any of
  // these left over would make the plain number below fail.
  tokenizer.reset();
  EXPECT_EQ(tokenizer.size(), 0U);
  EXPECT_TRUE(tokenizer.write(" 12"));
  // The number began in the piece before; its last digit and the space that ends it come here, and
  // it must still be told as one literal, 123.
  EXPECT_TRUE(tokenizer.write("3 "));
  EXPECT_EQ(tokenizer.finish(), std::nullopt);
  // The recorder isn't reset with the tokenizer, so the bracket of the first text is still there.
  // Its string was never finished and left no word.
  EXPECT_EQ(first.events(), "[ n:123");
  EXPECT_EQ(tokenizer.head(), " 12");
}

TEST(OpenLevels, KeepsEachLevelsKindAcrossWordBoundaries) {
  OpenLevels levels;
  // The second round finds the bits of the first in place.
  for (std::uint64_t round = 0; round < 2; ++round) {
    // The pattern shifts by one level in the second round: level 0 is an object at first and then
    // an array, level 2 the other way round. A push that only set bits, without clearing old ones,
    // would therefore give a wrong kind.
    const auto kindAt = [&](std::uint64_t level) {
      return (level + round) % 3 == 0 ? Container::object : Container::array;
    };
    for (std::uint64_t i = 0; i < 300; ++i) levels.push(kindAt(i));
    // Testing before the decrement lets the unsigned counter run from 299 down to 0 without
    // wrapping. In the body i is the index of the top level, so the size is i + 1.
    for (std::uint64_t i = 300; i-- > 0;) {
      ASSERT_EQ(levels.size(), i + 1);
      // The kind is checked again after each pop, so a pop that disturbed the levels beneath it
      // would show at the next turn.
      ASSERT_EQ(levels.top(), kindAt(i));
      levels.pop();
    }
    EXPECT_TRUE(levels.empty());
  }
}

}  // namespace
}  // namespace jsonbatch::json
