#pragma once

// JSON values that tests write as text.

#include <string_view>

#include "json/value.h"

namespace jsonbatch::test {

// The value `text` holds, read by the program's reader; a test failure,
// and null, when it does not read.
json::Value parseJson(std::string_view text);

}  // namespace jsonbatch::test
