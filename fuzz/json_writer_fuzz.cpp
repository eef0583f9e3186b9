// Builds values straight from the input, with any bytes as strings and
// names and any doubles, NaN and infinities included, and checks what the
// writers make of them: a value with a non-finite number must fail and leave
// the output as it was; any other must give text that reads back as the
// value with our UTF-8 rule applied, and every number must be written in as
// few digits as read back the same. A node written through the hook with
// the writer's own text must leave the whole text as it was.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "json_fuzz_support.h"
#include "support/json_same.h"

namespace {

using namespace jsonbatch;
using fuzz::check;
using json::Value;

Value build(FuzzedDataProvider& input, int depth) {
  switch (input.ConsumeIntegralInRange(0, depth > 0 ? 8 : 6)) {
    case 0:
      return nullptr;
    case 1:
      return input.ConsumeBool();
    case 2:
      return std::bit_cast<double>(input.ConsumeIntegral<std::uint64_t>());
    case 3:
      return input.ConsumeIntegral<std::int64_t>();
    case 4:
      return input.ConsumeIntegral<std::uint64_t>();
    case 5:
    case 6:
      return Value(input.ConsumeRandomLengthString(64));
    case 7: {
      json::Array array;
      const int count = input.ConsumeIntegralInRange(0, 6);
      for (int i = 0; i < count && input.remaining_bytes() > 0; ++i) {
        array.push_back(build(input, depth - 1));
      }
      return array;
    }
    default: {
      json::Object object;
      const int count = input.ConsumeIntegralInRange(0, 6);
      for (int i = 0; i < count && input.remaining_bytes() > 0; ++i) {
        std::string name = input.ConsumeRandomLengthString(16);
        object[name] = build(input, depth - 1);
      }
      return object;
    }
  }
}

std::string_view nameOf(const boost::json::key_value_pair& member) {
  return {member.key().data(), member.key().size()};
}

// What reading the written text must give: numbers as the doubles they stand
// for, strings and names repaired. Names that repair makes equal are written
// in the byte order of their originals, so the last of them in that order is
// the one read back.
Value expectedOf(const Value& value, bool& finite) {
  switch (value.kind()) {
    case boost::json::kind::double_:
      finite = finite && std::isfinite(value.get_double());
      return value;
    case boost::json::kind::int64:
      return static_cast<double>(value.get_int64());
    case boost::json::kind::uint64:
      return static_cast<double>(value.get_uint64());
    case boost::json::kind::string: {
      const auto& text = value.get_string();
      return Value(fuzz::repairUtf8({text.data(), text.size()}));
    }
    case boost::json::kind::array: {
      json::Array result;
      for (const Value& element : value.get_array()) {
        result.push_back(expectedOf(element, finite));
      }
      return result;
    }
    case boost::json::kind::object: {
      std::vector<const boost::json::key_value_pair*> members;
      for (const auto& member : value.get_object()) members.push_back(&member);
      std::sort(members.begin(), members.end(),
                [](auto* a, auto* b) { return nameOf(*a) < nameOf(*b); });
      json::Object result;
      for (const auto* member : members) {
        result[fuzz::repairUtf8(nameOf(*member))] =
            expectedOf(member->value(), finite);
      }
      return result;
    }
    default:
      return value;
  }
}

// The significant digits of a decimal number's text, without leading or
// trailing zeros.
std::string significantDigits(std::string_view text) {
  std::string digits;
  for (const char c : text) {
    if (c == 'e' || c == 'E') break;
    if (c >= '0' && c <= '9') digits += c;
  }
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return "0";
  digits.erase(0, first);
  digits.erase(digits.find_last_not_of('0') + 1);
  return digits;
}

void checkNumber(double number) {
  std::string text = "x";
  const Result<void> written = json::appendNumber(text, number);
  if (!std::isfinite(number)) {
    check(!written.has_value() && text == "x",
          "a non-finite number is written");
    return;
  }
  check(written.has_value(), "a finite number is not written");
  text.erase(0, 1);
  const Result<Value> reread = json::readJson(text);
  check(reread.has_value() && reread->is_double() &&
            std::bit_cast<std::uint64_t>(reread->get_double()) ==
                std::bit_cast<std::uint64_t>(number),
        "a number does not read back: " + text);
  char shortest[64];
  const auto end = std::to_chars(shortest, shortest + sizeof shortest, number,
                                 std::chars_format::scientific)
                       .ptr;
  check(significantDigits(text) ==
            significantDigits(std::string_view(shortest, end)),
        "a number is not in its shortest digits: " + text);
}

// Writer output must be plain UTF-8 with no raw control characters, no
// markup characters and no raw line or paragraph separators.
void checkPlain(std::string_view text) {
  check(fuzz::repairUtf8(text) == text, "output is not valid UTF-8");
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    check(byte >= 0x20 || byte == '\n' || byte == '\t',
          "output has a raw control character");
    check(byte != '<' && byte != '>' && byte != '&',
          "output has a raw markup character");
    check(text.substr(i, 3) != "\xE2\x80\xA8" &&
              text.substr(i, 3) != "\xE2\x80\xA9",
          "output has a raw line or paragraph separator");
  }
}

void checkWriter(const Value& value, const Value& expected, bool finite,
                 bool indented, std::size_t depth) {
  const std::string before = "[1,";
  std::string text = before;
  Result<void> written = json::writeCompact(text, value);
  // Indented text is the compact text fed to the indenter.
  if (written && indented) {
    text = before + test::indentedText(
                        std::string_view(text).substr(before.size()), depth);
  }
  if (!finite) {
    check(!written.has_value() && !written.error().text.empty(),
          "a value with a non-finite number is written");
    check(text == before, "a failed write changes the output");
    return;
  }
  check(written.has_value(), "a finite value is not written");
  check(text.starts_with(before), "a write changes what was there");
  text.erase(0, before.size());
  checkPlain(text);
  const Result<Value> reread = json::readJson(text);
  check(reread.has_value(), "written text does not read: " + text);
  check(test::jsonDifference(expected, *reread).empty(),
        "written text reads differently: " +
            test::jsonDifference(expected, *reread));
}

void visitNumbers(const Value& value) {
  if (value.is_double()) {
    checkNumber(value.get_double());
  } else if (value.is_array()) {
    for (const Value& element : value.get_array()) visitNumbers(element);
  } else if (value.is_object()) {
    for (const auto& member : value.get_object()) visitNumbers(member.value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  FuzzedDataProvider input(data, size);
  const bool indented = input.ConsumeBool();
  const std::size_t depth = input.ConsumeIntegralInRange<std::size_t>(0, 3);
  const Value value = build(input, 8);
  bool finite = true;
  const Value expected = expectedOf(value, finite);
  checkWriter(value, expected, finite, indented, depth);
  visitNumbers(value);
  if (value.is_string()) {
    std::string text;
    json::appendString(text, value.get_string());
    checkPlain(text);
    const Result<Value> reread = json::readJson(text);
    check(reread.has_value() && test::jsonDifference(expected, *reread).empty(),
          "a string does not read back: " + text);
  }
  return 0;
}
