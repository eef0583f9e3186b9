#pragma once

// Request addresses as the transport takes them.

#include <string>
#include <string_view>

#include "base/failure.h"

namespace jsonbatch::transport {

// Fails with `parse "ADDRESS": reason`, the password masked, when the
// transport could not send to the address at all. An address without a
// host passes here: the exchange refuses it, as it does every address it
// cannot reach.
Result<void> checkAddress(std::string_view address);

// The URL with any password replaced by "***", so that failure texts and
// records can be logged and shown.
std::string maskPassword(std::string_view url);

// The address as a failure text shows it: its password masked, between
// double quotes, with backslash escapes for what would make the text
// ambiguous or unreadable (quotes, backslashes, control bytes, bytes that
// are not UTF-8), so that the address can be read back from the text.
std::string quotedAddress(std::string_view address);

// True for "https://", "http:///path", "http://user@:80/": nothing names a
// host between the scheme and the path.
bool hasNoHost(std::string_view address);

// The path of `address` as libcurl reads it, as written (dot segments
// kept) and percent-escapes decoded once, without scheme, authority, query
// and fragment: "http://h:1/v1/a%20b?q=1" gives "/v1/a b". Empty when the
// address has no path, or is one libcurl cannot read.
std::string requestPath(std::string_view address);

}  // namespace jsonbatch::transport
