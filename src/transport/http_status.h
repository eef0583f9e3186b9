#pragma once

#include <string>
#include <string_view>

namespace jsonbatch::transport {

// The registered reason phrase of a status code; empty for an unregistered
// code.
std::string_view standardReasonPhrase(int code);

// "code phrase" from the registered phrase, for protocols whose status line
// carries no phrase (HTTP/2 and later).
std::string standardStatusText(int code);

// The status text of an HTTP/1.x status line such as "HTTP/1.1 404 Not
// Here\r\n": the code, a blank and the phrase exactly as sent. Empty when the
// line is not a status line.
std::string statusTextOfLine(std::string_view line);

}  // namespace jsonbatch::transport
