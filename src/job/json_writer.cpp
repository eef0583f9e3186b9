#include "job/json_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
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

// How each ASCII byte is written. Markup characters are escaped so that the
// text can be pasted into HTML or XML without changing its meaning.
constexpr std::array<Escape, 128> kAsciiEscapes = [] {
  std::array<Escape, 128> table{};
  for (unsigned byte = 0; byte < 0x20; ++byte) table[byte] = unicode(byte);
  table['"'] = named('"');
  table['\\'] = named('\\');
  table['\n'] = named('n');
  table['\r'] = named('r');
  table['\t'] = named('t');
  table['\b'] = named('b');
  table['\f'] = named('f');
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

// The length of the valid UTF-8 sequence at `p`, whose first byte is at
// least 0x80, or 0 when that byte starts none: a continuation byte, an
// overlong form, an encoded surrogate, a code point above U+10FFFF or a
// sequence cut short.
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

// ---------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------

// Long enough for any double in either notation: "-" + 17 digits + "e-308"
// in scientific form, and at most 21 integer digits plus a fraction of up to
// 17 significant digits after "0.00000" in plain form.
constexpr std::size_t kNumberBufferSize = 64;

std::size_t formatNumber(char* buffer, double number) {
  char* const end = buffer + kNumberBufferSize;
  const double magnitude = std::fabs(number);
  // Integers are the common case and the integer conversion is much faster
  // than the shortest-digits search; 2^53 keeps the conversion exact.
  if (magnitude < 9007199254740992.0) {
    const auto integer = static_cast<std::int64_t>(number);
    if (static_cast<double>(integer) == number &&
        !(integer == 0 && std::signbit(number))) {
      return static_cast<std::size_t>(std::to_chars(buffer, end, integer).ptr -
                                      buffer);
    }
  }
  if (magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21)) {
    return static_cast<std::size_t>(
        std::to_chars(buffer, end, number, std::chars_format::fixed).ptr -
        buffer);
  }
  char* last =
      std::to_chars(buffer, end, number, std::chars_format::scientific).ptr;
  // The exponent comes with at least two digits; a small negative one reads
  // better without its leading zero ("1e-7", not "1e-07").
  char* exponent = std::find(buffer, last, 'e');
  if (last - exponent == 4 && exponent[1] == '-' && exponent[2] == '0') {
    exponent[2] = exponent[3];
    --last;
  }
  return static_cast<std::size_t>(last - buffer);
}

void appendFiniteNumber(std::string& out, double number) {
  char buffer[kNumberBufferSize];
  out.append(buffer, formatNumber(buffer, number));
}

// ---------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------

using Member = boost::json::key_value_pair;

std::string_view nameOf(const Member* member) {
  const auto key = member->key();
  return {key.data(), key.size()};
}

// A container being written. The writer keeps these on its own stack rather
// than recursing, so that the nesting depth is bounded by memory, not by the
// thread's stack.
struct Frame {
  const Array* array = nullptr;  // null for an object
  std::size_t next = 0;          // the index of the next element or member
  std::size_t size = 0;
  std::size_t firstMember = 0;  // where the object's sorted members start
};

template <bool kIndented>
Result<void> writeValue(std::string& out, const Value& root,
                        std::size_t baseDepth) {
  const std::size_t sizeBefore = out.size();
  std::vector<Frame> stack;
  // The members of every open object, each object's in byte order of names.
  std::vector<const Member*> members;

  const Value* current = &root;
  while (current != nullptr) {
    switch (current->kind()) {
      case boost::json::kind::null:
        out.append("null");
        break;
      case boost::json::kind::bool_:
        out.append(current->get_bool() ? "true" : "false");
        break;
      case boost::json::kind::double_: {
        Result<void> written = appendNumber(out, current->get_double());
        if (!written) {
          out.resize(sizeBefore);
          return written;
        }
        break;
      }
      // Our reader never makes integers, but code building a Value by hand
      // may; they are written as the doubles they stand for, so that the
      // text reads back to the same value.
      case boost::json::kind::int64:
        appendFiniteNumber(out, static_cast<double>(current->get_int64()));
        break;
      case boost::json::kind::uint64:
        appendFiniteNumber(out, static_cast<double>(current->get_uint64()));
        break;
      case boost::json::kind::string: {
        const String& text = current->get_string();
        appendString(out, {text.data(), text.size()});
        break;
      }
      case boost::json::kind::array: {
        const Array& array = current->get_array();
        if (array.empty()) {
          out.append("[]");
        } else {
          out.push_back('[');
          stack.push_back({&array, 0, array.size(), 0});
        }
        break;
      }
      case boost::json::kind::object: {
        const Object& object = current->get_object();
        if (object.empty()) {
          out.append("{}");
        } else {
          out.push_back('{');
          const std::size_t first = members.size();
          for (const Member& member : object) members.push_back(&member);
          const auto begin =
              members.begin() + static_cast<std::ptrdiff_t>(first);
          // string_view compares with char_traits<char>, which orders bytes
          // as unsigned char, like memcmp.
          const auto byName = [](const Member* left, const Member* right) {
            return nameOf(left) < nameOf(right);
          };
          if (!std::is_sorted(begin, members.end(), byName)) {
            std::sort(begin, members.end(), byName);
          }
          stack.push_back({nullptr, 0, object.size(), first});
        }
        break;
      }
    }

    // Move on to the next element or member, closing every container that
    // has none left.
    current = nullptr;
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.next < frame.size) {
        if (frame.next != 0) out.push_back(',');
        if constexpr (kIndented) appendLineBreak(out, baseDepth + stack.size());
        if (frame.array != nullptr) {
          current = &(*frame.array)[frame.next];
        } else {
          const Member* member = members[frame.firstMember + frame.next];
          appendString(out, nameOf(member));
          out.append(kIndented ? ": " : ":");
          current = &member->value();
        }
        ++frame.next;
        break;
      }
      if constexpr (kIndented) {
        appendLineBreak(out, baseDepth + stack.size() - 1);
      }
      if (frame.array != nullptr) {
        out.push_back(']');
      } else {
        out.push_back('}');
        members.resize(frame.firstMember);
      }
      stack.pop_back();
    }
  }
  return {};
}

}  // namespace

void appendString(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  out.push_back('"');
  const unsigned char* run = p;  // start of the bytes not yet appended
  const auto flush = [&] {
    out.append(reinterpret_cast<const char*>(run),
               static_cast<std::size_t>(p - run));
  };
  while (p != end) {
    if (!kStop[*p]) {
      ++p;
      continue;
    }
    if (*p < 0x80) {
      flush();
      const Escape& escape = kAsciiEscapes[*p];
      out.append(escape.text.data(), escape.size);
      run = ++p;
      continue;
    }
    const std::size_t length = utf8SequenceLength(p, end);
    if (length == 0) {
      flush();
      out.append(kReplacement);
      run = ++p;
    } else if (length == 3 && p[0] == 0xe2 && p[1] == 0x80 &&
               (p[2] == 0xa8 || p[2] == 0xa9)) {
      flush();
      out.append(p[2] == 0xa8 ? kLineSeparator : kParagraphSeparator);
      run = p += 3;
    } else {
      p += length;
    }
  }
  flush();
  out.push_back('"');
}

Result<void> appendNumber(std::string& out, double number) {
  if (!std::isfinite(number)) {
    return fail(fmt::format("the number {} has no JSON form", number));
  }
  appendFiniteNumber(out, number);
  return {};
}

Result<void> writeCompact(std::string& out, const Value& value) {
  return writeValue<false>(out, value, 0);
}

Result<void> writeIndented(std::string& out, const Value& value,
                           std::size_t depth) {
  return writeValue<true>(out, value, depth);
}

void appendLineBreak(std::string& out, std::size_t depth) {
  out.push_back('\n');
  out.append(depth, '\t');
}

}  // namespace jsonbatch::json
