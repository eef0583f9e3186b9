#pragma once

// Driving an HTTP engine from a test as a job run drives it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "transport/transport.h"

namespace jsonbatch::test {

// Starts `request` with `tag` and waits for its outcome; a test failure,
// and an empty outcome, unless exactly that one exchange comes back.
transport::HttpOutcome exchangeOne(transport::Transport& engine,
                                   transport::HttpRequest request,
                                   std::uint64_t tag);

// Runs every request keeping at most `limit` in flight (a test failure if
// the engine ever holds more), tagged with their positions; the outcomes
// in request order.
std::vector<transport::HttpOutcome> exchangeAll(
    transport::Transport& engine,
    const std::vector<transport::HttpRequest>& requests, std::size_t limit);

// An exchange that ended with a response: `code`, its status text, the
// body gathered whole and the address after redirects.
transport::HttpOutcome answered(int code, std::string statusText,
                                std::string body, std::string finalUrl);

// The outcome's failure text, or "(no failure)" when the exchange
// succeeded, for assertions and the messages that go with them.
std::string failureText(const transport::HttpOutcome& outcome);

}  // namespace jsonbatch::test
