#pragma once

// The run's concurrency limit and the signal that asks the run to halve it.
// The limit is what the service may see at once; it starts at the job's
// "connPool" and is only ever halved, each time after everything in flight
// has come back.
//
// Answers are stored on threads of their own, which read the limit and raise
// the signal while the run polls it: both are atomic. The limit changes only
// while nothing is in flight, so a plain load sees the current one.
//
// A job that asks for the adaptive mode ("adaptive") throttles per element
// instead: an activating error sends its element again while it has tries
// left, and the refusal goes to the run's rate controller rather than to the
// signal.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "batch/rate_controller.h"
#include "job/journal.h"

namespace jsonbatch::batch {

// An element the service refused with an activating error, in the adaptive
// mode: what its answer said of the service's limits, and whether it asked
// for a longer wait than the job allows (the element then has its record).
struct Refusal {
  std::size_t element = 0;
  ServiceHint hint;
  bool waitTooLong = false;
};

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
  void raise() {
    ++refusals_;
    signalled_.store(true);
  }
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

  // From set-up on, before anything is sent: the adaptive mode for a job of
  // `elements` elements.
  void adapt(std::size_t elements, const RateSettings& settings) {
    adaptive_ = true;
    maxTries_ = settings.maxTries;
    maxWait_ = settings.maxWait;
    tries_.assign(elements, 0);
  }
  bool adaptive() const { return adaptive_; }
  RateClock::duration maxWait() const { return maxWait_; }
  // Element k is about to be sent once more; on the run's thread, before
  // its exchange starts, which orders it before any read of its answer.
  void countTry(std::size_t k) { ++tries_[k]; }
  // Sends of element k so far.
  std::int64_t tries(std::size_t k) const { return tries_[k]; }
  // Whether an activating error of element k may be sent again rather than
  // be recorded: it was sent, it has tries left, and the run goes on.
  bool canRetry(std::size_t k) const {
    return !stopping_.load() && tries_[k] > 0 && tries_[k] < maxTries_;
  }
  // Safe from any thread.
  void refused(const Refusal& refusal) {
    ++refusals_;
    const std::lock_guard<std::mutex> locked(refusalsLock_);
    pending_.push_back(refusal);
  }
  // The refusals since the last call, in the order they came.
  std::vector<Refusal> takeRefusals() {
    std::vector<Refusal> taken;
    const std::lock_guard<std::mutex> locked(refusalsLock_);
    taken.swap(pending_);
    return taken;
  }
  // Activating errors that throttled, or went to the run as refusals, so
  // far; in either mode.
  std::uint64_t refusals() const { return refusals_.load(); }

  // Where refusals are noted for a run that comes after a crash: their
  // elements are to be sent again, since the service did not act on them.
  // Set only while no answer is being stored.
  void setJournal(job::JournalWriter* journal) { journal_ = journal; }
  // Element k throttled; safe from any thread.
  void noteRefused(std::size_t k) {
    if (journal_ != nullptr) journal_->refused(k);
  }

 private:
  std::atomic<std::int64_t> limit_ = kDefaultLimit;
  std::atomic<bool> signalled_ = false;
  std::atomic<bool> stopping_ = false;

  bool adaptive_ = false;
  std::int64_t maxTries_ = kDefaultMaxTries;
  RateClock::duration maxWait_ = kDefaultMaxWait;
  std::vector<std::int64_t> tries_;
  std::mutex refusalsLock_;
  std::vector<Refusal> pending_;
  std::atomic<std::uint64_t> refusals_ = 0;
  job::JournalWriter* journal_ = nullptr;
};

}  // namespace jsonbatch::batch
