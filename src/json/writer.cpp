#include "json/writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace jsonbatch::json {
namespace {

// ---------------------------------------------------------------------------
// Strings
// ---------------------------------------------------------------------------

struct Escape {
  std::array<char, 6> text{};
  std::uint8_t size = 0;  // 0: the byte is written as is
};

constexpr Escape named(char letter) { return {{'\\', letter}, 2}; }

constexpr Escape unicode(unsigned byte) {
  constexpr char kHex[] = "0123456789abcdef";
  return {{'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xf]}, 6};
}

// How each ASCII byte is written. Of the control bytes only line feed,
// carriage return and tab have a short escape; backspace and form feed are
// written \u0008 and \u000c like the rest. Markup characters are escaped
// so that the text can be pasted into HTML or XML without changing its
// meaning.
constexpr std::array<Escape, 128> kAsciiEscapes = [] {
  std::array<Escape, 128> table{};
  for (unsigned byte = 0; byte < 0x20; ++byte) table[byte] = unicode(byte);
  table['"'] = named('"');
  table['\\'] = named('\\');
  table['\n'] = named('n');
  table['\r'] = named('r');
  table['\t'] = named('t');
  table['<'] = unicode('<');
  table['>'] = unicode('>');
  table['&'] = unicode('&');
  return table;
}();

// Bytes from 0x80 on are read as UTF-8. Valid sequences are written as is,
// except the two line terminators that JavaScript does not allow in string
// literals; each byte that is not part of a valid sequence is replaced.
constexpr std::string_view kLineSeparator = "\\u2028";       // E2 80 A8
constexpr std::string_view kParagraphSeparator = "\\u2029";  // E2 80 A9
constexpr std::string_view kReplacement = "\\ufffd";

// True for the bytes the scanning loop must stop at; derived from the table
// above so that there is one place to change.
constexpr std::array<bool, 256> kStop = [] {
  std::array<bool, 256> stop{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    stop[byte] = byte >= 0x80 || kAsciiEscapes[byte].size != 0;
  }
  return stop;
}();

std::uint64_t loadWord(const unsigned char* p) {
  std::uint64_t word = 0;
  std::memcpy(&word, p, sizeof(word));
  return word;
}

// Whether any of the eight bytes of `word` is one kStop marks. Per byte,
// (x - 1) & ~x has its top bit set if x was zero; a borrow only leaves a
// byte that matched, so it can add false alarms to a word that has a real
// one, never make one of a word that has none.
constexpr bool anyStop(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kTops = 0x8080808080808080;
  const auto zeroBytes = [](std::uint64_t x) {
    return (x - kOnes) & ~x & kTops;
  };
  const std::uint64_t nonAscii = word & kTops;
  const std::uint64_t control = (word - 0x20 * kOnes) & ~word & kTops;
  // '"' (0x22) and '&' (0x26) differ only in bit 2, '<' (0x3c) and '>'
  // (0x3e) only in bit 1.
  const std::uint64_t quoteOrAmpersand =
      zeroBytes((word | 0x04 * kOnes) ^ (0x26 * kOnes));
  const std::uint64_t angle = zeroBytes((word | 0x02 * kOnes) ^ (0x3e * kOnes));
  const std::uint64_t backslash = zeroBytes(word ^ (0x5c * kOnes));
  return (nonAscii | control | quoteOrAmpersand | angle | backslash) != 0;
}

// Each byte, among plain ones, stops the word scan exactly when kStop says.
constexpr bool anyStopAgreesWithTheTable() {
  for (unsigned byte = 0; byte < 256; ++byte) {
    const std::uint64_t word = 0x6161616161616100 | byte;
    if (anyStop(word) != kStop[byte]) return false;
  }
  return true;
}
static_assert(anyStopAgreesWithTheTable());

}  // namespace

std::size_t utf8SequenceLength(const unsigned char* p,
                               const unsigned char* end) {
  const unsigned lead = p[0];
  std::size_t length = 0;
  // The second byte's range is what rules out overlong forms, surrogates
  // and code points above U+10FFFF.
  unsigned low = 0x80;
  unsigned high = 0xbf;
  if (lead < 0xc2) {
    return 0;
  } else if (lead < 0xe0) {
    length = 2;
  } else if (lead < 0xf0) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead < 0xf5) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < length) return 0;
  if (p[1] < low || p[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((p[i] & 0xc0) != 0x80) return 0;
  }
  return length;
}

namespace {

// ---------------------------------------------------------------------------
// Output
// ---------------------------------------------------------------------------

// Collects small pieces in a buffer of its own and hands them to the string
// in large appends: appending each comma and quote to a std::string costs
// more than writing it. finish() hands over the rest; it is not left to a
// destructor, which must not throw if appending runs out of memory.
class Sink {
 public:
  explicit Sink(std::string& out) : out_(out) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  void finish() { flush(); }

  // The string itself, with everything put so far handed over, for a
  // caller's writer that appends to it directly.
  std::string& flushedOut() {
    flush();
    return out_;
  }

  // Where to write at most `size` bytes, a few dozen at most; advance()
  // then says where the writing ended.
  char* room(std::size_t size) {
    if (static_cast<std::size_t>(end() - cursor_) < size) flush();
    return cursor_;
  }
  void advance(char* end) { cursor_ = end; }

  void put(char byte) {
    *room(1) = byte;
    ++cursor_;
  }

  void put(const char* bytes, std::size_t size) {
    if (static_cast<std::size_t>(end() - cursor_) < size) {
      putPastTheBuffer(bytes, size);
      return;
    }
    std::memcpy(cursor_, bytes, size);
    cursor_ += size;
  }
  void put(std::string_view text) { put(text.data(), text.size()); }

  // Drops what is in the buffer and cuts the string back to `size`.
  void discard(std::size_t size) {
    cursor_ = buffer_;
    out_.resize(size);
  }

 private:
  char* end() { return buffer_ + sizeof(buffer_); }
  void flush() {
    out_.append(buffer_, static_cast<std::size_t>(cursor_ - buffer_));
    cursor_ = buffer_;
  }
  void putPastTheBuffer(const char* bytes, std::size_t size) {
    flush();
    // Long runs go straight to the string rather than through the buffer.
    if (size > sizeof(buffer_) / 2) {
      out_.append(bytes, size);
    } else {
      std::memcpy(cursor_, bytes, size);
      cursor_ += size;
    }
  }

  std::string& out_;
  char buffer_[16384];
  char* cursor_ = buffer_;
};

// ---------------------------------------------------------------------------
// Strings
// ---------------------------------------------------------------------------

bool isLineOrParagraphSeparator(const unsigned char* p) {
  return p[0] == 0xe2 && p[1] == 0x80 && (p[2] == 0xa8 || p[2] == 0xa9);
}

void writeString(Sink& sink, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  sink.put('"');
  while (p != end) {
    // Find the next byte that is not written as is: through plain ASCII
    // eight bytes at a time, then byte by byte, which also passes valid
    // UTF-8 sequences without a word check wasted on each.
    const unsigned char* const run = p;
    while (end - p >= 8 && !anyStop(loadWord(p))) p += 8;
    std::size_t sequence = 0;
    while (p != end) {
      if (!kStop[*p]) {
        ++p;
      } else if (*p >= 0x80 && (sequence = utf8SequenceLength(p, end)) != 0 &&
                 !(sequence == 3 && isLineOrParagraphSeparator(p))) {
        p += sequence;
      } else {
        break;
      }
    }
    sink.put(reinterpret_cast<const char*>(run),
             static_cast<std::size_t>(p - run));
    if (p == end) break;

    if (*p < 0x80) {
      const Escape& escape = kAsciiEscapes[*p];
      sink.put(escape.text.data(), escape.size);
      ++p;
    } else if (sequence == 0) {
      sink.put(kReplacement);
      ++p;
    } else {
      sink.put(p[2] == 0xa8 ? kLineSeparator : kParagraphSeparator);
      p += 3;
    }
  }
  sink.put('"');
}

// ---------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------

// Enough for any finite double in either form: "-0.00000" and 17 digits,
// or "-" and 21 digits, in plain form; "-d." and 16 digits and "e-308" in
// exponent form.
constexpr std::size_t kNumberRoom = 32;

char* copy(char* to, const char* from, std::ptrdiff_t size) {
  std::memcpy(to, from, static_cast<std::size_t>(size));
  return to + size;
}

// The shortest digits that read back as a positive finite double, and the
// power of ten of the first one.
struct ShortestDigits {
  char digits[17];
  std::ptrdiff_t count = 0;
  int exponent = 0;
};

constexpr double kPowersOfTen[] = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr double kNegativePowersOfTen[] = {1e0,  1e-1, 1e-2, 1e-3,
                                           1e-4, 1e-5, 1e-6, 1e-7};

// Most numbers in service data have few digits (prices, coordinates,
// measurements), and for them there is a quicker way to the shortest digits
// than the general search. Any decimal of at most 15 significant digits
// reads back as a double no other such decimal reads back as. So when the
// number, scaled to 15 digits, is within rounding of a whole number that
// divides back to exactly the number, that whole number without its
// trailing zeros holds the shortest digits. (The division of two exact
// doubles rounds correctly, as reading the decimal does.) Fails for every
// other number, which then takes the general search.
bool fewDigits(double magnitude, ShortestDigits& shortest) {
  // Plain numbers only, and no whole ones: those have ways of their own.
  if (magnitude < 1e-6 || magnitude >= 0x1p53) return false;
  // The power of ten of the first digit: floor(log10(2) * binary exponent)
  // is that or one less.
  const int binary =
      static_cast<int>((std::bit_cast<std::uint64_t>(magnitude) >> 52) &
                       0x7ff) -
      1023;
  int first = (binary * 78913) >> 18;
  const int next = first + 1;
  if (magnitude >=
      (next >= 0 ? kPowersOfTen[next] : kNegativePowersOfTen[-next])) {
    first = next;
  }
  const int decimals = 14 - first;
  if (decimals < 1) return false;
  const double scaled = magnitude * kPowersOfTen[decimals];
  // Within 0.25 of the whole number when that has 15 digits or fewer (half
  // a unit of the number, scaled, plus the rounding of the product), so
  // adding a half and truncating finds it; the division below checks it.
  if (scaled >= 1e15) return false;
  auto whole = static_cast<std::uint64_t>(
      scaled + 0.5);  // NOLINT(bugprone-incorrect-roundings)
  if (static_cast<double>(whole) / kPowersOfTen[decimals] != magnitude) {
    return false;
  }
  // At most 14 trailing zeros, as the number is not 0: dropped in steps of
  // 8, 4, 2 and 1, which is quicker than one at a time.
  int dropped = 0;
  for (const auto& [power, count] :
       {std::pair<std::uint64_t, int>{100000000, 8},
        {10000, 4},
        {100, 2},
        {10, 1}}) {
    if (whole % power == 0) {
      whole /= power;
      dropped += count;
    }
  }
  char* const end =
      std::to_chars(shortest.digits, shortest.digits + sizeof(shortest.digits),
                    whole)
          .ptr;
  shortest.count = end - shortest.digits;
  shortest.exponent = static_cast<int>(shortest.count) + dropped - 1 - decimals;
  return true;
}

ShortestDigits shortestDigits(double magnitude) {
  ShortestDigits shortest;
  if (fewDigits(magnitude, shortest)) return shortest;
  // std::to_chars in exponent form without a precision gives the fewest
  // digits that read back the same ("d.ddde+XX"), the closest of them to
  // the number when there is a choice.
  char text[kNumberRoom];
  const char* const end = std::to_chars(text, text + sizeof(text), magnitude,
                                        std::chars_format::scientific)
                              .ptr;
  shortest.digits[0] = text[0];
  shortest.count = 1;
  const char* at = text + 1;
  if (*at == '.') {
    for (++at; *at != 'e'; ++at) shortest.digits[shortest.count++] = *at;
  }
  ++at;  // the 'e'
  const bool negative = *at == '-';
  int exponent = 0;
  for (++at; at != end; ++at) exponent = exponent * 10 + (*at - '0');
  shortest.exponent = negative ? -exponent : exponent;
  return shortest;
}

// Writes a finite `number` at `p`, which has kNumberRoom bytes, and returns
// the end.
char* writeFiniteNumber(char* p, double number) {
  const double magnitude = std::fabs(number);
  // Integers are the common case, and converting them as integers is much
  // faster than searching for the shortest digits. Below 2^53 every digit
  // is needed to read back the same double, so the two agree.
  if (magnitude < 0x1p53) {
    const auto integer = static_cast<std::int64_t>(number);
    if (static_cast<double>(integer) == number) {
      if (integer == 0 && std::signbit(number)) *p++ = '-';
      return std::to_chars(p, p + 20, integer).ptr;
    }
  }

  const ShortestDigits shortest = shortestDigits(magnitude);
  const char* const digits = shortest.digits;
  const std::ptrdiff_t digitCount = shortest.count;
  // How many of the digits stand before the decimal point.
  const std::ptrdiff_t pointAt = shortest.exponent + 1;

  if (number < 0) *p++ = '-';
  if (magnitude >= 1e-6 && magnitude < 1e21) {
    if (pointAt >= digitCount) {
      // A whole number beyond 2^53: its shortest digits, then zeros, so
      // that 2^60 reads 1152921504606847000 rather than all 19 digits.
      p = copy(p, digits, digitCount);
      std::memset(p, '0', static_cast<std::size_t>(pointAt - digitCount));
      return p + (pointAt - digitCount);
    }
    if (pointAt > 0) {
      p = copy(p, digits, pointAt);
      *p++ = '.';
      return copy(p, digits + pointAt, digitCount - pointAt);
    }
    *p++ = '0';
    *p++ = '.';
    std::memset(p, '0', static_cast<std::size_t>(-pointAt));
    p += -pointAt;
    return copy(p, digits, digitCount);
  }
  *p++ = digits[0];
  if (digitCount > 1) {
    *p++ = '.';
    p = copy(p, digits + 1, digitCount - 1);
  }
  // Exponents here are at least 21 or at most -7.
  const int exponent = shortest.exponent;
  *p++ = 'e';
  *p++ = exponent < 0 ? '-' : '+';
  return std::to_chars(p, p + 3, exponent < 0 ? -exponent : exponent).ptr;
}

Result<void> nonFinite(double number) {
  return fail(fmt::format("the number {} has no JSON form", number));
}

// ---------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------

using Member = boost::json::key_value_pair;

std::string_view nameOf(const Member* member) {
  const auto key = member->key();
  return {key.data(), key.size()};
}

// Orders members by the bytes of their names as unsigned char, like memcmp.
// Most names differ in their first byte, compared here without a call; a
// lambda rather than a function, so that std::sort inlines it.
constexpr auto kByName = [](const Member* left, const Member* right) {
  const std::string_view a = nameOf(left);
  const std::string_view b = nameOf(right);
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  // char_traits<char> compares bytes as unsigned char too.
  return a < b;
};

// A container being written. The writer keeps these on its own stack rather
// than recursing, so that the nesting depth is bounded by memory, not by the
// thread's stack.
struct Frame {
  const Array* array = nullptr;  // null for an object
  std::size_t next = 0;          // the index of the next element or member
  std::size_t size = 0;
  std::size_t firstMember = 0;  // where the object's sorted members start
};

// Writes a scalar, or the opening bracket of a container and its frame.
// False only for a number without JSON form, left in `refused`. (A plain
// flag, not a Result: this runs for every node.)
bool startValue(Sink& sink, const Value& value, std::vector<Frame>& stack,
                std::vector<const Member*>& members, double& refused) {
  switch (value.kind()) {
    case boost::json::kind::null:
      sink.put("null");
      break;
    case boost::json::kind::bool_:
      sink.put(value.get_bool() ? std::string_view("true")
                                : std::string_view("false"));
      break;
    case boost::json::kind::double_: {
      const double number = value.get_double();
      if (!std::isfinite(number)) {
        refused = number;
        return false;
      }
      sink.advance(writeFiniteNumber(sink.room(kNumberRoom), number));
      break;
    }
    // Values built by hand may hold integers (our reader makes them only
    // for a record's decoder, which takes them out); they are written as
    // the doubles they stand for, so that the text reads back the same.
    case boost::json::kind::int64:
      sink.advance(writeFiniteNumber(sink.room(kNumberRoom),
                                     static_cast<double>(value.get_int64())));
      break;
    case boost::json::kind::uint64:
      sink.advance(writeFiniteNumber(sink.room(kNumberRoom),
                                     static_cast<double>(value.get_uint64())));
      break;
    case boost::json::kind::string: {
      const String& text = value.get_string();
      writeString(sink, {text.data(), text.size()});
      break;
    }
    case boost::json::kind::array: {
      const Array& array = value.get_array();
      if (array.empty()) {
        sink.put("[]");
      } else {
        sink.put('[');
        stack.push_back({&array, 0, array.size(), 0});
      }
      break;
    }
    case boost::json::kind::object: {
      const Object& object = value.get_object();
      if (object.empty()) {
        sink.put("{}");
      } else {
        sink.put('{');
        const std::size_t first = members.size();
        for (const Member& member : object) members.push_back(&member);
        std::sort(members.begin() + static_cast<std::ptrdiff_t>(first),
                  members.end(), kByName);
        stack.push_back({nullptr, 0, object.size(), first});
      }
      break;
    }
  }
  return true;
}

// With kSubstitute, `substitute` names the node written by the caller's
// function; without it, nothing is compared for it.
template <bool kIndented, bool kSubstitute>
Result<void> writeValue(Sink& sink, std::size_t sizeBefore, const Value& root,
                        std::size_t baseDepth, const Substitute* substitute) {
  std::vector<Frame> stack;
  // The members of every open object, each object's in byte order of names.
  std::vector<const Member*> members;
  // ",\n" and as many tabs as the deepest line so far needs: every
  // separator and line break is a prefix of it.
  std::string separator = ",\n";

  const auto breakLine = [&](bool comma, std::size_t depth) {
    if constexpr (kIndented) {
      if (separator.size() < depth + 2) separator.resize(2 * depth + 2, '\t');
      const std::size_t skip = comma ? 0 : 1;
      sink.put(separator.data() + skip, depth + 2 - skip);
    } else if (comma) {
      sink.put(',');
    }
  };

  const Value* current = &root;
  while (current != nullptr) {
    if (kSubstitute && current == substitute->at) {
      Result<void> written =
          substitute->write(sink.flushedOut(), baseDepth + stack.size());
      if (!written) {
        sink.discard(sizeBefore);
        return written;
      }
    } else if (double refused = 0;
               !startValue(sink, *current, stack, members, refused)) {
      sink.discard(sizeBefore);
      return nonFinite(refused);
    }

    // Move on to the next element or member, closing every container that
    // has none left.
    current = nullptr;
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.next < frame.size) {
        breakLine(frame.next != 0, baseDepth + stack.size());
        if (frame.array != nullptr) {
          current = &(*frame.array)[frame.next];
        } else {
          const Member* member = members[frame.firstMember + frame.next];
          writeString(sink, nameOf(member));
          sink.put(kIndented ? std::string_view(": ") : std::string_view(":"));
          current = &member->value();
        }
        ++frame.next;
        break;
      }
      if constexpr (kIndented) breakLine(false, baseDepth + stack.size() - 1);
      if (frame.array != nullptr) {
        sink.put(']');
      } else {
        sink.put('}');
        members.resize(frame.firstMember);
      }
      stack.pop_back();
    }
  }
  sink.finish();
  return {};
}

template <bool kIndented, bool kSubstitute = false>
Result<void> write(std::string& out, const Value& value, std::size_t depth,
                   const Substitute* substitute = nullptr) {
  const std::size_t sizeBefore = out.size();
  Sink sink(out);
  try {
    return writeValue<kIndented, kSubstitute>(sink, sizeBefore, value, depth,
                                              substitute);
  } catch (const std::bad_alloc&) {
    sink.discard(sizeBefore);
    return fail("out of memory while writing JSON");
  }
}

}  // namespace

void appendString(std::string& out, std::string_view text) {
  Sink sink(out);
  writeString(sink, text);
  sink.finish();
}

Result<void> appendNumber(std::string& out, double number) {
  if (!std::isfinite(number)) return nonFinite(number);
  char text[kNumberRoom];
  out.append(text, writeFiniteNumber(text, number));
  return {};
}

Result<void> writeCompact(std::string& out, const Value& value) {
  return write<false>(out, value, 0);
}

Result<void> writeIndented(std::string& out, const Value& value,
                           std::size_t depth) {
  return write<true>(out, value, depth);
}

Result<void> writeIndented(std::string& out, const Value& value,
                           std::size_t depth, const Substitute& substitute) {
  if (substitute.at == nullptr || !substitute.write) {
    return write<true>(out, value, depth);
  }
  return write<true, true>(out, value, depth, &substitute);
}

void appendLineBreak(std::string& out, std::size_t depth) {
  out.push_back('\n');
  out.append(depth, '\t');
}

}  // namespace jsonbatch::json
