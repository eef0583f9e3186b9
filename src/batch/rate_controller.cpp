#include "batch/rate_controller.h"

#include <algorithm>
#include <cmath>

namespace jsonbatch::batch {

namespace {

using Seconds = std::chrono::duration<double>;

double seconds(RateClock::duration duration) {
  return std::chrono::duration_cast<Seconds>(duration).count();
}

RateClock::duration fromSeconds(double value) {
  return std::chrono::duration_cast<RateClock::duration>(Seconds(value));
}

// A start this late or less keeps its schedule.
constexpr auto kLateness = std::chrono::milliseconds(10);

// After a refusal the rate drops to this fraction of what the service was
// seen to allow, climbs back to the second fraction over kRecovery, holds
// there, then probes above: by kProbe of it after a second, eight times
// that after two, as CUBIC's growth, so that a rate that was taken too low
// soon finds the service's again, while one just below it stays there.
constexpr double kAfterRefusal = 0.8;
constexpr double kBelowBest = 0.95;
constexpr auto kRecovery = std::chrono::seconds(2);
constexpr double kProbe = 0.02;
constexpr double kFarthestProbe = 2;
// Each refusal doubles how long the rate, and the limit, hold before the
// next probe: a run soon settles where the service lets it be, and probes
// ever more rarely.
constexpr auto kFirstHold = std::chrono::seconds(1);
constexpr auto kLongestHold = std::chrono::seconds(60);
constexpr double kHoldRequests = 30;
constexpr int kHoldsAPause = 10;
constexpr auto kTrusted = std::chrono::milliseconds(900);
// One request a minute: below this a service is better told by maxTries.
constexpr double kSlowestRate = 1.0 / 60;

// What the service was seen to allow is counted over at most this long,
// and at least this long, so that a few answers do not make a rate.
constexpr auto kRecent = std::chrono::seconds(5);
constexpr auto kShortest = std::chrono::seconds(1);
constexpr std::size_t kRecentAnswers = 32;

// Tries of an element that the service refused without saying how long to
// wait are spaced further apart each time: the n-th waits between half of
// and the whole of kFirstBackoff * 2^(n-1) (an "equal jitter"), so that
// refused elements do not come back all at once.
constexpr auto kFirstBackoff = std::chrono::milliseconds(250);

}  // namespace

void Pacer::take(RateClock::time_point now, double rate) {
  if (rate <= 0) {
    due_ = now;
    return;
  }
  const RateClock::time_point from = now - due_ <= kLateness ? due_ : now;
  due_ = from + fromSeconds(1 / rate);
}

RateController::RateController(const RateSettings& settings, std::int64_t limit,
                               RateClock::time_point start, std::uint64_t seed)
    : settings_(settings),
      ceiling_(std::max<std::int64_t>(limit, 1)),
      limit_(ceiling_),
      start_(start),
      random_(seed),
      pacer_(start),
      slowStart_(settings.adaptive && ceiling_ > 1),
      limitTarget_(ceiling_),
      limitSettledAt_(start),
      limitHold_(kFirstHold),
      rateHold_(kFirstHold) {}

std::int64_t RateController::inFlightCap() const {
  return slowStart_ ? std::min(limit_, window_) : limit_;
}

double RateController::rate(RateClock::time_point now) const {
  if (!rateKnown_) return settings_.maxRate;
  const double since = seconds(now - rateReducedAt_);
  const double recovery = seconds(kRecovery);
  const double low = kAfterRefusal * bestRate_;
  const double high = kBelowBest * bestRate_;
  double rate = high;
  if (since < recovery) {
    rate = low + (high - low) * std::max(since, 0.0) / recovery;
  } else if (since > recovery + hold()) {
    const double probing = since - recovery - hold();
    // Twice what the service allowed is far enough to find it again; a
    // rate the count in flight holds back would otherwise grow for ever.
    rate = std::min(high + kProbe * bestRate_ * probing * probing * probing,
                    kFarthestProbe * bestRate_);
  }
  if (settings_.maxRate > 0) rate = std::min(rate, settings_.maxRate);
  return rate;
}

bool RateController::probing(RateClock::time_point now) const {
  return rateKnown_ &&
         seconds(now - rateReducedAt_) > seconds(kRecovery) + hold();
}

double RateController::hold() const {
  // A slow service refuses a probe soon after it begins, whatever the
  // time: the hold lasts some requests too.
  return std::max(seconds(rateHold_), kHoldRequests / bestRate_);
}

std::optional<RateClock::time_point> RateController::pausedUntil(
    RateClock::time_point now) const {
  if (pausedUntil_ && *pausedUntil_ > now) return pausedUntil_;
  return std::nullopt;
}

RateClock::time_point RateController::nextStart(RateClock::time_point now) {
  const RateClock::time_point from =
      pausedUntil_ && *pausedUntil_ > now ? *pausedUntil_ : now;
  const RateClock::time_point next = pacer_.nextStart(from);
  if (next > from) rateBinds_ = true;
  return next;
}

StartTicket RateController::started(RateClock::time_point now,
                                    std::int64_t inFlight) {
  pacer_.take(now, rate(now));
  return StartTicket{++sequence_, inFlight, now};
}

void RateController::heldByLimit() { limitBinds_ = true; }

void RateController::answered(RateClock::time_point now,
                              const StartTicket& ticket,
                              const ServiceHint& hint) {
  if (!settings_.adaptive) return;
  forget(now);
  answers_.push_back(now);
  const RateClock::duration took = now - ticket.at;
  latency_ = latency_ == RateClock::duration::zero()
                 ? took
                 : latency_ + (took - latency_) / 8;
  // The service says the next request would be refused: slow down before
  // it is, as a refusal would make the run do, but without a pause, since
  // a bucket that refills at hundreds a second often says "none left" and
  // rounds its wait up to a whole second.
  // Right after a reduction the service's bucket is still empty and says
  // so; only a run that probes above what it learnt has gone too far.
  if (hint.quotaUsedUp && (!rateKnown_ || probing(now))) {
    reduceRate(now, ticket);
    // The slow start has found how far to go: the limit stays at its
    // window.
    if (slowStart_) {
      slowStart_ = false;
      setLimit(window_);
    }
    return;
  }
  growLimit(now, ticket);
}

RateClock::time_point RateController::refused(RateClock::time_point now,
                                              const StartTicket& ticket,
                                              const ServiceHint& hint,
                                              std::int64_t tries) {
  forget(now);
  refusalTimes_.push_back(now);
  // A rate that held nothing back is not what the service refused: the
  // count in flight was, as with a service that counts it, unless there is
  // no count left to cut. Before the first refusal nothing is known, and
  // both come down.
  if (!rateKnown_ || rateBinds_ || slowStart_ || limit_ == 1) {
    reduceRate(now, ticket);
  }
  reduceLimit(ticket);
  if (!hint.wait) return now + backoff(tries);
  const RateClock::duration wait = std::min(*hint.wait, settings_.maxWait);
  pause(now, wait);
  // A probe that the service answers with a pause costs that pause: it is
  // worth making only after holding some times as long, once the rate held
  // at is one that was measured.
  if (rateTrusted_) {
    const RateClock::duration floor = kHoldsAPause * wait;
    rateHold_ = std::max(rateHold_, floor);
    limitHold_ = std::max(limitHold_, floor);
  }
  return *pausedUntil_;
}

std::vector<RateEvent> RateController::takeEvents() {
  std::vector<RateEvent> events;
  events.swap(events_);
  return events;
}

void RateController::reduceRate(RateClock::time_point now,
                                const StartTicket& ticket) {
  // Requests that started before the last reduction were sent at the rate
  // it already corrected: their refusals say nothing new.
  if (ticket.sequence <= rateReducedAtSequence_) return;
  // The recent past at the pace of the moment: the last few dozen answers,
  // within bounds, and none from before the last reduction.
  RateClock::time_point from = now - kRecent;
  if (answers_.size() > kRecentAnswers) {
    from = std::max(from, answers_[answers_.size() - kRecentAnswers]);
  }
  from = std::max(from, rateKnown_ ? rateReducedAt_ : start_);
  from = std::min(from, now - kShortest);
  from = std::max(from, start_);
  double best = acceptedRate(from, now);
  // A short stretch of sending (right after a pause, say) holds mostly what
  // the service's bucket saved up meanwhile, or next to nothing: no measure
  // to fall far on, nor to hold long at.
  const bool trusted = activeSeconds(from, now) >= seconds(kTrusted);
  // In a slow start most answers came while the window was still small:
  // the window just below the one refused, answered at the pace answers
  // take, tells what the service let through better.
  if (slowStart_ && latency_ > RateClock::duration::zero()) {
    best = std::max(
        best, static_cast<double>(ticket.inFlight - 1) / seconds(latency_));
  }
  const double current = rate(now);
  if (best > 0) {
    // Refused at the rate in force, the service allows less than it.
    if (current > 0) best = std::min(best, current);
    if (!trusted && current > 0) best = std::max(best, current / 2);
  } else {
    // Nothing got through lately: no rate would have let it, and going
    // slower only makes every try wait longer. The rate stays, and each
    // element's backoff spaces its tries.
    best = current > 0 ? current : answeredRate(from, now);
  }
  if (settings_.maxRate > 0) best = std::min(best, settings_.maxRate);
  best = std::max(best, kSlowestRate);
  rateHold_ = rateKnown_ && trusted
                  ? std::min(rateHold_ * 2, RateClock::duration(kLongestHold))
                  : RateClock::duration(kFirstHold);
  rateTrusted_ = trusted;
  rateKnown_ = true;
  bestRate_ = best;
  rateReducedAt_ = now;
  rateReducedAtSequence_ = sequence_;
  rateBinds_ = false;
  RateEvent event;
  event.kind = RateEvent::Kind::rateReduced;
  event.rate = kAfterRefusal * best;
  events_.push_back(event);
}

void RateController::setLimit(std::int64_t limit) {
  if (limit == limit_) return;
  RateEvent event;
  event.kind = limit < limit_ ? RateEvent::Kind::limitReduced
                              : RateEvent::Kind::limitRaised;
  event.limit = limit;
  events_.push_back(event);
  limit_ = limit;
  limitChangedAt_ = sequence_;
  answersSinceChange_ = 0;
  limitBinds_ = false;
}

void RateController::reduceLimit(const StartTicket& ticket) {
  std::int64_t limit = limit_;
  if (ticket.sequence <= limitReducedAt_) {
    // Refused in the slow start's last round: the fewest in flight that
    // the service refused tell the limit best.
    if (reducedInSlowStart_ && ticket.sequence > limitRoundFrom_) {
      limitTarget_ = std::max<std::int64_t>(
          1, std::min(limitTarget_, ticket.inFlight - 1));
      limit = std::min(limit, limitTarget_);
    }
  } else {
    if (slowStart_) {
      // The slow start's window is the limit the service saw.
      limit = std::max<std::int64_t>(1, std::min(limit, ticket.inFlight) / 2);
      limitTarget_ = std::clamp<std::int64_t>(ticket.inFlight - 1, 1, ceiling_);
      slowStart_ = false;
      reducedInSlowStart_ = true;
    } else {
      // Halved as the passes halve it, and grown back to just below where
      // it was refused.
      limitTarget_ = std::max<std::int64_t>(1, limit - 1);
      limit = std::max<std::int64_t>(1, limit / 2);
      limitHold_ = std::min(limitHold_ * 2, RateClock::duration(kLongestHold));
      reducedInSlowStart_ = false;
    }
    limitRoundFrom_ = limitReducedAt_;
    limitReducedAt_ = sequence_;
  }
  setLimit(limit);
  // Answers to what was sent before the refusal came back say nothing of
  // the new limit.
  limitChangedAt_ = sequence_;
  answersSinceChange_ = 0;
}

void RateController::growLimit(RateClock::time_point now,
                               const StartTicket& ticket) {
  if (slowStart_) {
    // One more for each answer: the window doubles with every round.
    if (++window_ >= limit_) slowStart_ = false;
    return;
  }
  // Answers to requests sent before the limit changed tell nothing of it.
  if (ticket.sequence <= limitChangedAt_) return;
  if (++answersSinceChange_ < limit_) return;
  answersSinceChange_ = 0;
  if (limit_ < limitTarget_) {
    // Back towards where it stood before the refusal, a doubling a round.
    const std::int64_t limit = std::min(limitTarget_, limit_ * 2);
    if (limit == limitTarget_) limitSettledAt_ = now;
    setLimit(limit);
  } else if (limitBinds_ && limit_ < ceiling_ &&
             now - limitSettledAt_ >= limitHold_) {
    // A round at the limit went without a refusal after a hold: one more.
    limitTarget_ = limit_ + 1;
    limitSettledAt_ = now;
    setLimit(limitTarget_);
  }
}

void RateController::pause(RateClock::time_point now,
                           RateClock::duration wait) {
  const RateClock::time_point until = now + wait;
  if (pausedUntil_ && *pausedUntil_ > now) {
    // Another refusal of the same moment: the pause lasts as long as the
    // longest wait asked for, and is one pause.
    if (until <= *pausedUntil_) return;
    waited_ += until - *pausedUntil_;
    pauses_.back().to = until;
    pausedUntil_ = until;
    return;
  }
  pausedUntil_ = until;
  waited_ += wait;
  pauses_.push_back({now, until});
  RateEvent event;
  event.kind = RateEvent::Kind::paused;
  event.wait = wait;
  events_.push_back(event);
}

namespace {

std::int64_t countSince(const std::deque<RateClock::time_point>& times,
                        RateClock::time_point from) {
  return std::count_if(times.begin(), times.end(),
                       [&](RateClock::time_point at) { return at >= from; });
}

}  // namespace

double RateController::activeSeconds(RateClock::time_point from,
                                     RateClock::time_point now) const {
  RateClock::duration active = now - from;
  for (const Span& span : pauses_) {
    const RateClock::time_point a = std::max(span.from, from);
    const RateClock::time_point b = std::min(span.to, now);
    if (b > a) active -= b - a;
  }
  return seconds(active);
}

double RateController::perActiveSecond(std::int64_t count,
                                       RateClock::time_point from,
                                       RateClock::time_point now) const {
  // While paused nothing was sent, but the service's bucket filled: as
  // much as the pause's worth when it holds that much (a slow service), far
  // less when it overflowed (a fast one). Half the pause counts, which errs
  // by less than either whole or none in both.
  RateClock::duration active = now - from;
  for (const Span& span : pauses_) {
    const RateClock::time_point a = std::max(span.from, from);
    const RateClock::time_point b = std::min(span.to, now);
    if (b > a) active -= (b - a) / 2;
  }
  if (active <= RateClock::duration::zero() || count <= 0) return 0;
  return static_cast<double>(count) / seconds(active);
}

double RateController::acceptedRate(RateClock::time_point from,
                                    RateClock::time_point now) const {
  return perActiveSecond(
      countSince(answers_, from) - countSince(refusalTimes_, from), from, now);
}

double RateController::answeredRate(RateClock::time_point from,
                                    RateClock::time_point now) const {
  return perActiveSecond(countSince(answers_, from), from, now);
}

RateClock::duration RateController::backoff(std::int64_t tries) {
  const auto exponent =
      static_cast<int>(std::clamp<std::int64_t>(tries - 1, 0, 30));
  const double longest =
      std::min(seconds(kFirstBackoff) * std::ldexp(1.0, exponent),
               seconds(settings_.maxWait));
  std::uniform_real_distribution<double> jitter(longest / 2, longest);
  return fromSeconds(jitter(random_));
}

void RateController::forget(RateClock::time_point now) {
  const RateClock::time_point old = now - 2 * kRecent;
  while (!answers_.empty() && answers_.front() < old) answers_.pop_front();
  while (!refusalTimes_.empty() && refusalTimes_.front() < old) {
    refusalTimes_.pop_front();
  }
  while (!pauses_.empty() && pauses_.front().to < old) pauses_.pop_front();
}

}  // namespace jsonbatch::batch
