#pragma once

// The result file of the layout example, byte for byte: one element,
// {"b": true, "a": 1.50}, whose method (PUT) cannot be sent, to an address
// of the scheme alone ("https://").

#include <string_view>

namespace jsonbatch::test {

inline constexpr std::string_view kSampleResult =
    "{\n"
    "\t\"data\": [\n"
    "\t\t{\n"
    "\t\t\t\"index\": 0,\n"
    "\t\t\t\"error\": {\n"
    "\t\t\t\t\"status\": 0,\n"
    "\t\t\t\t\"statusString\": \"\",\n"
    "\t\t\t\t\"reason\": \"Only two methods accepted :GET, POST.\",\n"
    "\t\t\t\t\"url\": \"https://\",\n"
    "\t\t\t\t\"json\": {\n"
    "\t\t\t\t\t\"a\": 1.5,\n"
    "\t\t\t\t\t\"b\": true\n"
    "\t\t\t\t}\n"
    "\t\t\t}\n"
    "\t\t}\n"
    "\t]\n"
    "}";

}  // namespace jsonbatch::test
