#pragma once

// How long an exchange of the engine's may go without moving, and how long
// its TLS handshake may take.

#include <chrono>
#include <optional>
#include <string_view>

#include "transport/transfer.h"

namespace jsonbatch::transport {

// Counts what the transfer has moved: each kilobyte received or sent puts
// the idle deadline back by the whole idle limit. A trickle below that (a
// byte a second, say) does not keep an exchange alive.
void noteMoved(Transfer& transfer);

struct DeadlineCheck {
  // The cause to fail the exchange with ("i/o timeout", "tls: handshake
  // timeout"); nothing while no deadline has passed.
  std::optional<std::string_view> overdue;
  // Until the nearer deadline passes, when none has.
  Clock::duration left{};
};

// Where the transfer stands against the idle limit and, while its TLS
// handshake is going on, against the handshake limit, at `now`.
DeadlineCheck checkDeadlines(Transfer& transfer, Clock::time_point now,
                             std::chrono::milliseconds idleLimit,
                             std::chrono::milliseconds handshakeLimit);

}  // namespace jsonbatch::transport
