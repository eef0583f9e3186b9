#pragma once

// The header lines the engine hands libcurl for one hop.

#include <cstddef>
#include <string_view>
#include <vector>

#include "transport/http_types.h"
#include "transport/transfer.h"

namespace jsonbatch::transport {

// The fewest bytes libcurl's head of `request` takes: its request line and
// the header lines setHopHeaders sends, without those libcurl adds itself.
std::size_t requestHeadAtLeast(const HttpRequest& request);

// Why a request whose head does not fit cannot go out: "request URL too
// long" when its request line alone does not, "request headers too large"
// otherwise.
std::string_view oversizedRequestCause(const HttpRequest& request);

// Whether a header named `name` (in any letter case) is among `headers`.
bool hasHeader(const std::vector<HttpHeader>& headers, std::string_view name);

// Sets the hop's header lists on the transfer's easy handle. The service's:
// the request's own headers, less Host and Content-Length (the address and
// the body decide those), Proxy-Authorization and, when the transfer may no
// longer send them, the credentials; and libcurl's own Accept, Expect and,
// for a hop that sends a body, Content-Type removed unless the request sets
// them. An empty User-Agent removes libcurl's. The proxy's: the request's
// Proxy-Authorization, while the transfer may send credentials. The lists
// live in the transfer, reused from hop to hop.
void setHopHeaders(Transfer& transfer, bool sendsBody);

}  // namespace jsonbatch::transport
