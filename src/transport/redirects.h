#pragma once

// The engine's rules for following a redirect: which answers are followed,
// where to, with which method, and where credentials still go.

#include <string>
#include <utility>

#include "base/failure.h"
#include "transport/curl_handles.h"
#include "transport/http_types.h"

namespace jsonbatch::transport {

// The tenth redirect ends the exchange instead of being followed.
inline constexpr int kRedirectLimit = 10;

// 301, 302, 303, 307 and 308: the answers followed when they carry a
// Location.
bool isRedirect(long code);

// The origin of `address`, parsed into `url`, which is made when null: its
// scheme and host in lower case and its port, the scheme's own when none is
// written ("https://api.example.com:443"). Credentials go only to the
// origin the exchange began with. Fails with "out of memory" or "invalid
// URL".
Result<std::string> originOf(UrlHandle& url, const std::string& address);

// The next hop's address and origin (as originOf gives it): `location`
// resolved against `current`, parsed into `url`. Fails with "invalid
// redirect location" and the quoted location.
Result<std::pair<std::string, std::string>> resolveLocation(
    CURLU* url, const std::string& current, const std::string& location);

// Turns `request` into the next hop's after an answer with status `code`:
// 301, 302 and 303 make any method but GET and HEAD a GET without a body or
// the headers that described it. The address is left to the caller.
void redirectMethod(HttpRequest& request, long code);

}  // namespace jsonbatch::transport
