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
#include <optional>
#include <utility>
#include <vector>

#include "json/text_rules.h"

namespace jsonbatch::json {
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

void writeString(Sink& sink, std::string_view text) {
  sink.put('"');
  escapeString(text, [&](const char* bytes, std::size_t size) {
    sink.put(bytes, size);
  });
  sink.put('"');
}

// ---------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------

// The shortest digits that read back as a positive finite double, and the
// power of ten of the first one.
struct ShortestDigits {
  std::uint64_t significand = 0;  // the digits, as a number
  int count = 0;
  int exponent = 0;
};

constexpr auto kPowers = [] {
  std::array<std::uint64_t, 18> powers{};
  std::uint64_t power = 1;
  for (std::uint64_t& each : powers) {
    each = power;
    power *= 10;
  }
  return powers;
}();

// How many decimal digits `value`, below 10^17, has: floor(log10(2) * bits)
// is that or one more.
int digitCount(std::uint64_t value) {
  const int bits = 64 - std::countl_zero(value | 1);
  const int count = (bits * 1233 >> 12) + 1;
  return count > 1 && value < kPowers[static_cast<std::size_t>(count - 1)]
             ? count - 1
             : count;
}

// Writes the last `count` decimal digits of `value` at `to`, leading zeros
// and all, and returns their end. From the last, two at a time from a table
// and eight at once where they fit: each byte is stored once where it
// belongs, never gathered first and copied, which a wide load right after
// narrow stores makes slow.
char* writeDigits(char* to, std::uint64_t value, int count) {
  static constexpr char kPairs[] =
      "0001020304050607080910111213141516171819"
      "2021222324252627282930313233343536373839"
      "4041424344454647484950515253545556575859"
      "6061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char* const end = to + count;
  char* at = end;
  const auto pair = [&](char* into, std::uint32_t two) {
    std::memcpy(into, kPairs + std::size_t{2} * two, 2);
  };
  // The halves of eight digits do not wait on each other.
  for (; count >= 8; count -= 8) {
    const auto part = static_cast<std::uint32_t>(value % 100000000);
    value /= 100000000;
    const std::uint32_t high = part / 10000;
    const std::uint32_t low = part % 10000;
    at -= 8;
    pair(at, high / 100);
    pair(at + 2, high % 100);
    pair(at + 4, low / 100);
    pair(at + 6, low % 100);
  }
  auto rest = static_cast<std::uint32_t>(value);
  for (; count >= 2; count -= 2) {
    at -= 2;
    pair(at, rest % 100);
    rest /= 100;
  }
  if (count == 1) *--at = static_cast<char>('0' + rest % 10);
  return end;
}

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
// doubles rounds correctly, as reading the decimal does.) Nothing for every
// other number, which then takes the general search.
std::optional<ShortestDigits> fewDigits(double magnitude) {
  // Plain numbers only, and no whole ones: those have ways of their own.
  if (magnitude < 1e-6 || magnitude >= 0x1p53) return std::nullopt;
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
  if (decimals < 1) return std::nullopt;
  const double scaled = magnitude * kPowersOfTen[decimals];
  // Within 0.25 of the whole number when that has 15 digits or fewer (half
  // a unit of the number, scaled, plus the rounding of the product), so
  // adding a half and truncating finds it; the division below checks it.
  if (scaled >= 1e15) return std::nullopt;
  auto whole = static_cast<std::uint64_t>(
      scaled + 0.5);  // NOLINT(bugprone-incorrect-roundings)
  if (static_cast<double>(whole) / kPowersOfTen[decimals] != magnitude) {
    return std::nullopt;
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
  ShortestDigits shortest;
  shortest.significand = whole;
  shortest.count = digitCount(whole);
  shortest.exponent = shortest.count + dropped - 1 - decimals;
  return shortest;
}

ShortestDigits shortestDigits(double magnitude, Digits likely) {
  if (likely == Digits::few) {
    if (const std::optional<ShortestDigits> few = fewDigits(magnitude)) {
      return *few;
    }
  }
  // fmt's search for the shortest digits, the one its own formatting of
  // doubles uses, finds what std::to_chars does (the closest of the fewest
  // digits that read back the same) in a third of the time; a test holds
  // the two together. It lives in fmt::detail, so a newer fmt may move it:
  // the build then says so, and the output cannot change unseen.
  const auto decimal = fmt::detail::dragonbox::to_decimal(magnitude);
  std::uint64_t significand = decimal.significand;
  int exponent = decimal.exponent;
  while (significand % 10 == 0 && significand != 0) {
    significand /= 10;
    ++exponent;
  }
  ShortestDigits shortest;
  shortest.significand = significand;
  shortest.count = digitCount(significand);
  shortest.exponent = exponent + shortest.count - 1;
  return shortest;
}

}  // namespace

char* writeFiniteNumber(char* p, double number, Digits likely) {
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

  const ShortestDigits shortest = shortestDigits(magnitude, likely);
  const std::uint64_t digits = shortest.significand;
  const int digitCount = shortest.count;
  // How many of the digits stand before the decimal point.
  const int pointAt = shortest.exponent + 1;

  if (number < 0) *p++ = '-';
  if (magnitude >= 1e-6 && magnitude < 1e21) {
    if (pointAt >= digitCount) {
      // A whole number beyond 2^53: its shortest digits, then zeros, so
      // that 2^60 reads 1152921504606847000 rather than all 19 digits.
      p = writeDigits(p, digits, digitCount);
      std::memset(p, '0', static_cast<std::size_t>(pointAt - digitCount));
      return p + (pointAt - digitCount);
    }
    if (pointAt > 0) {
      // Written a place to the right, and the digits before the point
      // moved back over it one by one: a division to split the digits
      // takes longer.
      char* const end = writeDigits(p + 1, digits, digitCount);
      for (int i = 0; i < pointAt; ++i) p[i] = p[i + 1];
      p[pointAt] = '.';
      return end;
    }
    *p++ = '0';
    *p++ = '.';
    std::memset(p, '0', static_cast<std::size_t>(-pointAt));
    p += -pointAt;
    return writeDigits(p, digits, digitCount);
  }
  // The same, with one digit before the point, or none at all.
  char* const end = writeDigits(p + 1, digits, digitCount);
  p[0] = p[1];
  if (digitCount > 1) {
    p[1] = '.';
    p = end;
  } else {
    p += 1;
  }
  // Exponents here are at least 21 or at most -7.
  const int exponent = shortest.exponent;
  *p++ = 'e';
  *p++ = exponent < 0 ? '-' : '+';
  return std::to_chars(p, p + 3, exponent < 0 ? -exponent : exponent).ptr;
}

namespace {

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
// Fails only for a number without JSON form.
Result<void> startValue(Sink& sink, const Value& value,
                        std::vector<Frame>& stack,
                        std::vector<const Member*>& members) {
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
      if (!std::isfinite(number)) return nonFinite(number);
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
  return {};
}

Result<void> writeValue(Sink& sink, std::size_t sizeBefore, const Value& root) {
  std::vector<Frame> stack;
  // The members of every open object, each object's in byte order of names.
  std::vector<const Member*> members;

  const Value* current = &root;
  while (current != nullptr) {
    if (Result<void> started = startValue(sink, *current, stack, members);
        !started) {
      sink.discard(sizeBefore);
      return started;
    }

    // Move on to the next element or member, closing every container that
    // has none left.
    current = nullptr;
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.next < frame.size) {
        if (frame.next != 0) sink.put(',');
        if (frame.array != nullptr) {
          current = &(*frame.array)[frame.next];
        } else {
          const Member* member = members[frame.firstMember + frame.next];
          writeString(sink, nameOf(member));
          sink.put(':');
          current = &member->value();
        }
        ++frame.next;
        break;
      }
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
  const std::size_t sizeBefore = out.size();
  Sink sink(out);
  try {
    return writeValue(sink, sizeBefore, value);
  } catch (const std::bad_alloc&) {
    sink.discard(sizeBefore);
    return fail("out of memory while writing JSON");
  }
}

}  // namespace jsonbatch::json
