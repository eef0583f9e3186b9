#pragma once

// How fast a run sends, for jobs that ask for a cap on the rate ("maxRate")
// or for the rate to be learnt ("adaptive"). Without either, the run's
// passes and their halving (batch/throttle.h) decide alone.
//
// Pacer spaces the starts of requests at a rate. RateController
// learns what a service allows from its refusals (activating errors) and
// its rate-limit fields: a slow start, then a rate and a limit in flight
// that drop on a refusal and grow again while answers come back unrefused,
// and pauses for as long as the service asks. Everything here runs on the
// run's thread and takes the time as a parameter, so that its tests drive
// it with a clock of their own.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <vector>

namespace jsonbatch::batch {

using RateClock = std::chrono::steady_clock;

// What the job asks of the run's pace.
struct RateSettings {
  // Requests started a second at most; 0 for no cap.
  double maxRate = 0;
  // Learn the rate and the limit the service allows; activating errors are
  // sent again until maxTries, rather than halving down to 1.
  bool adaptive = false;
  // Sends of one element at most, the first included.
  std::int64_t maxTries = 8;
  // The longest pause the run takes when a service asks for one.
  RateClock::duration maxWait = std::chrono::seconds(60);
};

inline constexpr std::int64_t kDefaultMaxTries = 8;
inline constexpr std::chrono::seconds kDefaultMaxWait{60};

// Spaces the starts of requests at a rate, each on a schedule one interval
// after the one before: a start that a wait let go a little late keeps the
// schedule, so that the rate is not lowered by how late waits end, and one
// after an idle time starts a schedule anew, so that no burst is saved up.
class Pacer {
 public:
  explicit Pacer(RateClock::time_point now) : due_(now) {}

  // The earliest moment a request may start; `now` when at once.
  RateClock::time_point nextStart(RateClock::time_point now) const {
    return now < due_ ? due_ : now;
  }
  // A request starts at `now`, at `rate` requests a second (0 for no
  // bound).
  void take(RateClock::time_point now, double rate);

 private:
  RateClock::time_point due_;
};

// What one answer told of the service's limits.
struct ServiceHint {
  // How long the service asked the client to wait; none when it asked
  // nothing.
  std::optional<RateClock::duration> wait;
  // It said the requests it allows for now are used up (a remaining count
  // of 0).
  bool quotaUsedUp = false;
};

// A change worth a line in the log.
struct RateEvent {
  enum class Kind { limitReduced, limitRaised, rateReduced, paused };
  Kind kind = Kind::paused;
  std::int64_t limit = 0;      // the new limit
  double rate = 0;             // the new rate, requests a second
  RateClock::duration wait{};  // the pause
};

// What the controller keeps of one request it let start, for what its
// answer later says.
struct StartTicket {
  std::uint64_t sequence = 0;  // starts before it, from 1
  std::int64_t inFlight = 0;   // in flight as it started, itself included
  RateClock::time_point at{};  // when it started
};

class RateController {
 public:
  // `limit` is the job's "connPool" (50 for 0): the limit in flight never
  // goes above it. `seed` chooses the jitter of backoffs.
  RateController(const RateSettings& settings, std::int64_t limit,
                 RateClock::time_point start, std::uint64_t seed);

  // How many requests may be in flight now.
  std::int64_t inFlightCap() const;
  // The limit in flight, as the log and the progress line tell it.
  std::int64_t limit() const { return limit_; }
  // Requests a second the run starts at most at `now`; 0 when unbounded.
  double rate(RateClock::time_point now) const;
  // The earliest moment the next request may start, the in-flight cap
  // aside: `now` when at once, later during a pause or between two starts.
  RateClock::time_point nextStart(RateClock::time_point now);
  // The end of the pause the service asked for; none when not pausing.
  std::optional<RateClock::time_point> pausedUntil(
      RateClock::time_point now) const;

  // A request starts at `now` with `inFlight` in flight, itself included.
  StartTicket started(RateClock::time_point now, std::int64_t inFlight);
  // The in-flight cap held a start back: the limit is what binds.
  void heldByLimit();
  // An answer arrived for `ticket`; refused or not, which `refused` tells
  // later for the ones that were.
  void answered(RateClock::time_point now, const StartTicket& ticket,
                const ServiceHint& hint);
  // The answer for `ticket` was an activating error, on the element's try
  // `tries`; the service's hint has a wait of at most maxWait, or none.
  // Returns when to send the element again.
  RateClock::time_point refused(RateClock::time_point now,
                                const StartTicket& ticket,
                                const ServiceHint& hint, std::int64_t tries);

  // The changes since the last call, in order.
  std::vector<RateEvent> takeEvents();

  // The time spent pausing as asked, so far.
  RateClock::duration waited() const { return waited_; }

 private:
  // How long the rate holds before it probes, in seconds.
  double hold() const;
  // Whether the rate is above the one it learnt, to see how far it may go.
  bool probing(RateClock::time_point now) const;
  void reduceRate(RateClock::time_point now, const StartTicket& ticket);
  void reduceLimit(const StartTicket& ticket);
  // Changes the limit, noting the change, and starts counting anew the
  // answers that tell whether it holds.
  void setLimit(std::int64_t limit);
  void growLimit(RateClock::time_point now, const StartTicket& ticket);
  void pause(RateClock::time_point now, RateClock::duration wait);
  // Answers not refused, and all answers, a second of the time from `from`
  // to `now` that was not paused.
  double acceptedRate(RateClock::time_point from,
                      RateClock::time_point now) const;
  double answeredRate(RateClock::time_point from,
                      RateClock::time_point now) const;
  double perActiveSecond(std::int64_t count, RateClock::time_point from,
                         RateClock::time_point now) const;
  // Seconds from `from` to `now` that no pause took.
  double activeSeconds(RateClock::time_point from,
                       RateClock::time_point now) const;
  RateClock::duration backoff(std::int64_t tries);
  void forget(RateClock::time_point now);

  RateSettings settings_;
  std::int64_t ceiling_;
  std::int64_t limit_;
  RateClock::time_point start_;
  std::mt19937_64 random_;
  Pacer pacer_;
  std::vector<RateEvent> events_;

  std::uint64_t sequence_ = 0;  // requests started
  // A slow start, as TCP's: the cap in flight begins at 1 and grows by one
  // for each answer not refused, until the first refusal or the limit.
  bool slowStart_ = true;
  std::int64_t window_ = 1;

  // The limit: where it goes back to after a halving (one below the count
  // in flight that was refused), whether it held a start back since it last
  // changed, how many answers came since, and how long to wait before
  // trying one more.
  std::int64_t limitTarget_;
  std::uint64_t limitChangedAt_ = 0;  // a sequence number
  std::uint64_t limitReducedAt_ = 0;
  // Where the round that led to the last reduction began, and whether that
  // reduction ended the slow start.
  std::uint64_t limitRoundFrom_ = 0;
  bool reducedInSlowStart_ = false;
  std::int64_t answersSinceChange_ = 0;
  bool limitBinds_ = false;
  RateClock::time_point limitSettledAt_{};
  RateClock::duration limitHold_;

  // The rate, once a refusal set it: best, the rate the service was seen to
  // allow; from reducedAt on it climbs back from a fraction of it to just
  // below it, holds there for rateHold_, and then probes above.
  bool rateKnown_ = false;
  double bestRate_ = 0;
  RateClock::time_point rateReducedAt_{};
  std::uint64_t rateReducedAtSequence_ = 0;
  RateClock::duration rateHold_;
  // The rate held a start back since it last came down.
  bool rateBinds_ = false;
  // The rate learnt was measured over long enough to hold at.
  bool rateTrusted_ = false;

  std::optional<RateClock::time_point> pausedUntil_;
  // Pauses, for the rate seen between them.
  struct Span {
    RateClock::time_point from, to;
  };
  std::deque<Span> pauses_;
  // When recent answers came, and which were refused.
  std::deque<RateClock::time_point> answers_;
  std::deque<RateClock::time_point> refusalTimes_;

  // How long answers take, smoothed; zero before the first.
  RateClock::duration latency_{};

  RateClock::duration waited_{};
};

}  // namespace jsonbatch::batch
