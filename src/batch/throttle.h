#pragma once

// The run's concurrency limit and the signal that asks the run to halve it.
// The limit is what the service may see at once; it starts at the job's
// "connPool" and is only ever halved, each time after everything in flight
// has come back.

#include <cstdint>
#include <utility>

namespace jsonbatch::batch {

struct Throttle {
  // The current limit: how many requests may be in flight at once.
  std::int64_t limit = 50;
  // The signal (`doneRequest`): raised by an activating error, taken by the
  // run between elements. Any number of raises before the run looks make
  // one signal.
  bool signalled = false;

  // Whether an activating error may still throttle rather than be recorded:
  // at a limit of 1 there is nothing left to slow down to, so the run ends.
  bool canThrottle() const { return limit > 1; }
  void raise() { signalled = true; }
  // Takes the signal if one is there; never waits.
  bool poll() { return std::exchange(signalled, false); }
  // Halves the limit, rounding down, never below 1; returns the new limit.
  std::int64_t halve() {
    limit = limit / 2 < 1 ? 1 : limit / 2;
    return limit;
  }
};

}  // namespace jsonbatch::batch
