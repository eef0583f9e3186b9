#include "transport/deadlines.h"

#include <algorithm>
#include <cstdint>

#include "base/ascii.h"
#include "platform/sockets.h"

namespace jsonbatch::transport {

namespace {

// The least an exchange must move in each span of the idle limit. A trickle
// below it (a byte a second, say) would otherwise keep every byte fresh
// and the run waiting for ever.
constexpr std::uint64_t kLeastMoved = 1024;

// How long the transfer's TLS handshake has been going on: nothing when
// there is none going on (plain HTTP, no connection yet, a connection
// that is done with it or was kept from an earlier exchange).
std::optional<Clock::duration> handshakeTime(Transfer& transfer,
                                             Clock::time_point now) {
  if (transfer.sockets.empty() ||
      !ascii::startsWithIgnoringCase(transfer.request.url, "https:")) {
    return std::nullopt;
  }
  curl_off_t secured = 0;
  if (curl_easy_getinfo(transfer.easy.get(), CURLINFO_APPCONNECT_TIME_T,
                        &secured) != CURLE_OK ||
      secured != 0) {
    return std::nullopt;
  }
  if (!transfer.connectedAt) {
    const bool connected =
        std::any_of(transfer.sockets.begin(), transfer.sockets.end(),
                    [](curl_socket_t socket) {
                      return platform::socketIsConnected(
                          static_cast<std::intptr_t>(socket));
                    });
    if (!connected) return std::nullopt;
    transfer.connectedAt = now;
  }
  return now - *transfer.connectedAt;
}

}  // namespace

void noteMoved(Transfer& transfer) {
  const std::uint64_t moved = transfer.headerBytes + transfer.bodyBytes;
  if (moved < transfer.movedAtMark) {
    // libcurl counts afresh when it sends the request again on a new
    // connection; nothing moved for that.
    transfer.movedAtMark = moved;
  } else if (moved - transfer.movedAtMark >= kLeastMoved) {
    transfer.movedAtMark = moved;
    transfer.owedSince = Clock::now();
  }
}

DeadlineCheck checkDeadlines(Transfer& transfer, Clock::time_point now,
                             std::chrono::milliseconds idleLimit,
                             std::chrono::milliseconds handshakeLimit) {
  const Clock::duration owed = now - transfer.owedSince;
  if (owed >= idleLimit) return {"i/o timeout", {}};
  const Clock::duration idleLeft = idleLimit - owed;
  const std::optional<Clock::duration> handshake = handshakeTime(transfer, now);
  if (!handshake) return {std::nullopt, idleLeft};
  if (*handshake >= handshakeLimit) return {"tls: handshake timeout", {}};
  return {std::nullopt, std::min(idleLeft, handshakeLimit - *handshake)};
}

}  // namespace jsonbatch::transport
