#pragma once

// Writes JSON text: every value and record the program emits goes through
// here, so that equal data always gives byte-identical text.
//
// Objects of a Value are written with their members in byte order of their
// names. A record (a struct written member by member) keeps its own order and
// uses the building blocks below, so its strings, numbers and nested values
// read exactly as they would inside a Value.
//
// Everything appends to `out`; a failure leaves `out` as it was.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "json/value.h"

namespace jsonbatch::json {

// Appends `text` quoted and escaped. Invalid UTF-8 bytes become U+FFFD, one
// per byte, so the text is always valid JSON whatever the bytes were.
void appendString(std::string& out, std::string_view text);

// Appends the shortest digits that read back as the same double: plain
// from 1e-6 up to below 1e21 (1.5, 100, 0.000001, 1152921504606847000),
// d.ddde+X outside (1e+21, 1.5e-7); zero as 0 or -0. NaN and infinities
// have no JSON form and fail.
Result<void> appendNumber(std::string& out, double number);

// Appends `value` without any white space.
Result<void> writeCompact(std::string& out, const Value& value);

// Appends `value` with one tab per level. `depth` is the level the value
// sits at inside an enclosing indented record: its members are indented
// depth + 1 tabs and its closing bracket depth tabs. No line break is written
// before or after the value.
Result<void> writeIndented(std::string& out, const Value& value,
                           std::size_t depth = 0);

// One node of a tree written by the caller instead of from the tree: the
// node at `at` (compared by address); `write` appends its indented text at
// `depth`, as writeIndented would. A failure it returns ends the whole write.
struct Substitute {
  const Value* at = nullptr;
  std::function<Result<void>(std::string& out, std::size_t depth)> write;
};

// writeIndented, with `substitute.at` written by `substitute.write`; with no
// node or no function, the tree is written as it is.
Result<void> writeIndented(std::string& out, const Value& value,
                           std::size_t depth, const Substitute& substitute);

// The length of the valid UTF-8 sequence at `p`, whose first byte is at
// least 0x80, or 0 when that byte starts none: a continuation byte, an
// overlong form, an encoded surrogate, a code point above U+10FFFF or a
// sequence cut short by `end`.
std::size_t utf8SequenceLength(const unsigned char* p,
                               const unsigned char* end);

// Appends a line break followed by `depth` tabs: what an indented record
// writes before each member and before its closing bracket.
void appendLineBreak(std::string& out, std::size_t depth);

}  // namespace jsonbatch::json
