#pragma once

// What the Windows sources of the platform layer share: text converted
// between the program's UTF-8 and the system's UTF-16, and the system's
// own words for an error.

#include <string>
#include <string_view>

namespace jsonbatch::platform {

// Inside the program every text is UTF-8; the system's wide calls take
// UTF-16. Invalid sequences become U+FFFD either way rather than failing.
std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view wide);

// The system's own description of `error`, a DWORD, without the full stop
// and line break that Windows ends it with, in lower case like every
// failure text.
std::string systemMessage(unsigned long error);

}  // namespace jsonbatch::platform
