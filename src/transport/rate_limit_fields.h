#pragma once

// How fast a service lets a client go, as its answers' header fields say.
// Services write these fields in several generations of conventions, and
// often loosely, so they are read leniently: a field that cannot be read is
// passed over, never a failure.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "transport/http_types.h"

namespace jsonbatch::transport {

// The header fields readRateLimitFields reads: the names for the engine to
// keep (HttpEngineOptions::keptHeaders).
inline constexpr std::array<std::string_view, 9> kRateLimitFieldNames = {
    "Retry-After",       "X-RateLimit-Limit",   "X-RateLimit-Remaining",
    "X-RateLimit-Reset", "RateLimit",           "RateLimit-Policy",
    "RateLimit-Limit",   "RateLimit-Remaining", "RateLimit-Reset"};

// What one answer's fields say, relative to the moment it arrived; each is
// none when no field says it readably. Waits are never negative, and are
// not bounded: one far off is kept as sent, up to milliseconds::max().
// Braced, so that a designated initializer may name only some.
struct RateLimitFields {
  std::optional<std::chrono::milliseconds> retryAfter{};
  // Requests left before the service refuses.
  std::optional<std::int64_t> remaining{};
  // Until more quota becomes available.
  std::optional<std::chrono::milliseconds> untilReset{};
  // Requests a window allows, and that window.
  std::optional<std::int64_t> quota{};
  std::optional<std::chrono::milliseconds> window{};

  // How long the service asks the client to wait before its next request:
  // retryAfter, else untilReset when nothing remains; none when it asks
  // nothing.
  std::optional<std::chrono::milliseconds> askedWait() const;

  bool operator==(const RateLimitFields&) const = default;
};

// The fields among `headers` (as the engine keeps them; names in any letter
// case), dates and Unix times measured from `now`, the wall clock when the
// answer arrived. Waits are rounded up to the millisecond.
//
// Retry-After is seconds ("120", or "1.5" as some services send) or an
// HTTP date, and stands alone. For the rest, the fields of the current
// convention (RateLimit, RateLimit-Policy) win over the older RateLimit-
// Limit, -Remaining and -Reset, and those over the X-RateLimit- ones, each
// of remaining, untilReset, quota and window on its own:
//  - RateLimit lists policies, `"name";r=REMAINING;t=SECONDS`: the one with
//    the least remaining binds (of equals, the one that resets later), and
//    quota and window (q=, w= seconds) come from the RateLimit-Policy item
//    of the same name, else from its first.
//  - RateLimit-Limit, RateLimit-Policy and X-RateLimit-Limit may also read
//    "100, 100;w=60": the quota in force, then policies with their window.
//  - A reset is seconds from now below 1e9 (31 years), a Unix time in
//    seconds below 1e12 (1e9 and 1e12 are both 2001 as Unix times, in
//    seconds and in milliseconds), and in milliseconds from there on.
// Of a field sent more than once, the lists join; of a single value, the
// first readable one counts.
RateLimitFields readRateLimitFields(std::span<const HttpHeader> headers,
                                    std::chrono::system_clock::time_point now);

}  // namespace jsonbatch::transport
