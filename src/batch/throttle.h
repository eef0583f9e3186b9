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

class Throttle {
 public:
  // The limit of a job whose "connPool" is 0.
  static constexpr std::int64_t kDefaultLimit = 50;

  Throttle() = default;
  Throttle(std::int64_t limit, bool signalled)
      : limit_(limit), signalled_(signalled) {}

  // How many requests may be in flight at once.
  std::int64_t limit() const { return limit_.load(); }
  // Starts the limit at the job's "connPool", kDefaultLimit for 0; only
  // while nothing is in flight.
  void startAt(std::int64_t connPool) {
    limit_.store(connPool == 0 ? kDefaultLimit : connPool);
  }

  // Whether an activating error may still throttle rather than be recorded:
  // at a limit of 1 there is nothing left to slow down to, so the run ends,
  // and a run that stops sends nothing again.
  bool canThrottle() const { return !stopping_.load() && limit_.load() > 1; }
  // Raises the signal (`doneRequest`); any number of raises before the run
  // polls make one signal. Safe from any thread.
  void raise() { signalled_.store(true); }
  // Takes the signal if one is there; never waits.
  bool poll() { return signalled_.exchange(false); }
  // Halves the limit, rounding down, never below 1; returns the new limit.
  // Only while nothing is in flight.
  std::int64_t halve() {
    const std::int64_t halved = limit_.load() / 2 < 1 ? 1 : limit_.load() / 2;
    limit_.store(halved);
    return halved;
  }
  // The run was asked to stop: no pass follows to send anything again, so
  // nothing may throttle from now on. Safe from any thread.
  void stop() { stopping_.store(true); }

 private:
  std::atomic<std::int64_t> limit_ = kDefaultLimit;
  std::atomic<bool> signalled_ = false;
  std::atomic<bool> stopping_ = false;
};

}  // namespace jsonbatch::batch
