#pragma once

// The run's concurrency limit and the signal that asks the run to halve it.
// The limit is what the service may see at once; it starts at the job's
// "connPool" and is only ever halved, each time after everything in flight
// has come back.
//
// Answers are stored on threads of their own, which read the limit and raise
// the signal while the run polls it: both are atomic. The limit changes only
// while nothing is in flight, so a plain load sees the current one.

#include <atomic>
#include <cstdint>

namespace jsonbatch::batch {

struct Throttle {
  // The current limit: how many requests may be in flight at once.
  std::atomic<std::int64_t> limit = 50;
  // The signal (`doneRequest`): raised by an activating error, taken by the
  // run between elements. Any number of raises before the run looks make
  // one signal.
  std::atomic<bool> signalled = false;
  // Set when the run was asked to stop: no pass follows to send anything
  // again.
  std::atomic<bool> stopping = false;

  // Whether an activating error may still throttle rather than be recorded:
  // at a limit of 1 there is nothing left to slow down to, so the run ends,
  // and a run that stops sends nothing again.
  bool canThrottle() const { return !stopping.load() && limit.load() > 1; }
  void raise() { signalled.store(true); }
  // Takes the signal if one is there; never waits.
  bool poll() { return signalled.exchange(false); }
  // Halves the limit, rounding down, never below 1; returns the new limit.
  std::int64_t halve() {
    const std::int64_t halved = limit.load() / 2 < 1 ? 1 : limit.load() / 2;
    limit.store(halved);
    return halved;
  }
};

}  // namespace jsonbatch::batch
