#pragma once

// JSON values that tests write as text.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "json/value.h"

namespace jsonbatch::test {

// The value `text` holds, read by the program's reader; a test failure,
// and null, when it does not read.
json::Value parseJson(std::string_view text);

// What a read came to, comparable as text: the value's compact text, or
// "failure: " and the failure's text.
std::string readOutcome(const Result<json::Value>& value);

// `part` `times` times over, for texts too long or too deep to write out.
std::string repeated(std::size_t times, std::string_view part);

}  // namespace jsonbatch::test
