#pragma once

// Writes JSON text: every value and record the program emits goes through
// here, so that equal data always gives byte-identical text.
//
// Objects of a Value are written with their members in byte order of their
// names. A record (a struct written member by member) keeps its own order and
// uses the building blocks below, so its strings, numbers and nested values
// read exactly as they would inside a Value. Text is written compact; what is
// shown indented is indented from it by json::Indenter.
//
// Everything appends to `out`; a failure leaves `out` as it was.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "json/text_rules.h"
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

}  // namespace jsonbatch::json
