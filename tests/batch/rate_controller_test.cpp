// The rate controller on a clock of the test's own: each step says what
// time it is, so nothing here sleeps. The last tests run it against
// services simulated the same way, a token bucket and a limit in flight,
// and hold it to what a run must give them.

#include "batch/rate_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace jsonbatch::batch {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const RateClock::time_point kStart{};

RateClock::time_point at(double secondsFromStart) {
  return kStart + std::chrono::duration_cast<RateClock::duration>(
                      std::chrono::duration<double>(secondsFromStart));
}

double secondsOf(RateClock::time_point point) {
  return std::chrono::duration<double>(point - kStart).count();
}

RateSettings adaptive() {
  RateSettings settings;
  settings.adaptive = true;
  return settings;
}

std::vector<RateEvent::Kind> kinds(const std::vector<RateEvent>& events) {
  std::vector<RateEvent::Kind> found;
  for (const RateEvent& event : events) found.push_back(event.kind);
  return found;
}

TEST(Pacer, SpacesStartsAtTheRateAndSavesNoBurst) {
  Pacer pacer(kStart);
  // The first goes at once, each later one a fifth of a second after.
  double now = 0;
  for (int k = 0; k < 5; ++k) {
    const RateClock::time_point next = pacer.nextStart(at(now));
    EXPECT_NEAR(secondsOf(next), 0.2 * k, 1e-6) << "start " << k;
    now = secondsOf(next);
    pacer.take(at(now), 5);
  }
  // A wake that comes a few milliseconds late does not push every later
  // start back by as much.
  pacer.take(at(1.004), 5);
  EXPECT_NEAR(secondsOf(pacer.nextStart(at(1.004))), 1.2, 1e-6);
  // After a long idle time only one start goes at once, and the next waits
  // its whole turn.
  pacer.take(at(60), 5);
  EXPECT_NEAR(secondsOf(pacer.nextStart(at(60))), 60.2, 1e-6);
  // With no bound, every start may go at once.
  pacer.take(at(61), 0);
  EXPECT_EQ(pacer.nextStart(at(61)), at(61));
}

TEST(RateController, AFixedCapPacesAndNeverLearns) {
  RateSettings settings;
  settings.maxRate = 2;
  RateController controller(settings, 50, kStart, 1);
  EXPECT_EQ(controller.inFlightCap(), 50);
  EXPECT_DOUBLE_EQ(controller.rate(kStart), 2);
  const StartTicket first = controller.started(kStart, 1);
  EXPECT_NEAR(secondsOf(controller.nextStart(kStart)), 0.5, 1e-6);
  controller.answered(at(0.1), first, {});
  EXPECT_EQ(controller.inFlightCap(), 50);
  EXPECT_TRUE(controller.takeEvents().empty());
}

TEST(RateController, ASlowStartDoublesTheWindowEachRound) {
  RateController controller(adaptive(), 20, kStart, 1);
  // No rate before a refusal: the window alone holds the run back.
  EXPECT_DOUBLE_EQ(controller.rate(kStart), 0);
  EXPECT_EQ(controller.nextStart(kStart), kStart);
  std::vector<std::int64_t> caps;
  double now = 0;
  while (controller.inFlightCap() < 20) {
    const std::int64_t cap = controller.inFlightCap();
    caps.push_back(cap);
    std::vector<StartTicket> round;
    for (std::int64_t k = 1; k <= cap; ++k) {
      round.push_back(controller.started(at(now), k));
    }
    now += 0.1;
    for (const StartTicket& ticket : round) {
      controller.answered(at(now), ticket, {});
    }
  }
  EXPECT_EQ(caps, (std::vector<std::int64_t>{1, 2, 4, 8, 16}));
  // Growing up to the job's limit is no change of the limit.
  EXPECT_TRUE(controller.takeEvents().empty());
}

// Sends `count` requests at `from`, one after the other as the controller
// lets them start, each answered `latency` later; returns the tickets and
// the moment the last one was answered.
struct Round {
  std::vector<StartTicket> tickets;
  double end = 0;
};
Round sendRound(RateController& controller, double from, int count,
                double latency) {
  Round round;
  double now = from;
  for (int k = 0; k < count; ++k) {
    now = std::max(now, secondsOf(controller.nextStart(at(now))));
    round.tickets.push_back(controller.started(at(now), k + 1));
  }
  round.end = now + latency;
  for (const StartTicket& ticket : round.tickets) {
    controller.answered(at(round.end), ticket, {});
  }
  return round;
}

TEST(RateController, ARefusalHalvesTheLimitOnceARoundAndGrowsItBack) {
  RateController controller(adaptive(), 50, kStart, 1);
  // Out of the slow start with the limit at 50.
  double now = 0;
  for (int round = 0; round < 7; ++round) {
    now = sendRound(controller, now, static_cast<int>(controller.inFlightCap()),
                    0.1)
              .end;
  }
  ASSERT_EQ(controller.inFlightCap(), 50);
  const StartTicket refused = controller.started(at(now), 50);
  const StartTicket sameRound = controller.started(at(now), 50);
  controller.refused(at(now + 0.1), refused, {}, 1);
  controller.refused(at(now + 0.1), sameRound, {}, 1);
  EXPECT_EQ(controller.limit(), 25) << "two refusals of one round, one halving";
  std::vector<RateEvent> events = controller.takeEvents();
  EXPECT_EQ(kinds(events),
            (std::vector<RateEvent::Kind>{RateEvent::Kind::rateReduced,
                                          RateEvent::Kind::limitReduced}));
  EXPECT_EQ(events[1].limit, 25);

  // A round of answers later it is back just below where it was refused.
  now = sendRound(controller, now + 0.1, 25, 0.1).end;
  EXPECT_EQ(controller.limit(), 49);
  events = controller.takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, RateEvent::Kind::limitRaised);
  EXPECT_EQ(events[0].limit, 49);
}

TEST(RateController, ThePauseIsAsLongAsTheLongestWaitAskedFor) {
  RateSettings settings = adaptive();
  settings.maxWait = seconds(10);
  RateController controller(settings, 8, kStart, 1);
  const StartTicket a = controller.started(kStart, 1);
  const StartTicket b = controller.started(kStart, 2);
  const StartTicket c = controller.started(kStart, 3);
  ServiceHint oneSecond;
  oneSecond.wait = seconds(1);
  ServiceHint threeSeconds;
  threeSeconds.wait = seconds(3);
  EXPECT_NEAR(secondsOf(controller.refused(at(0.1), a, oneSecond, 1)), 1.1,
              1e-6);
  EXPECT_NEAR(secondsOf(controller.refused(at(0.1), b, threeSeconds, 1)), 3.1,
              1e-6);
  // A shorter wait within the pause ends with it.
  EXPECT_NEAR(secondsOf(controller.refused(at(0.2), c, oneSecond, 1)), 3.1,
              1e-6);
  EXPECT_NEAR(secondsOf(*controller.pausedUntil(at(2))), 3.1, 1e-6);
  EXPECT_GE(secondsOf(controller.nextStart(at(2))), 3.1);
  EXPECT_FALSE(controller.pausedUntil(at(3.2)));
  EXPECT_NEAR(std::chrono::duration<double>(controller.waited()).count(), 3.0,
              1e-6);
  std::vector<RateEvent> events = controller.takeEvents();
  const auto pauses = std::count_if(events.begin(), events.end(), [](auto& e) {
    return e.kind == RateEvent::Kind::paused;
  });
  EXPECT_EQ(pauses, 1) << "one pause, however many refusals asked for it";
}

TEST(RateController, RefusalsWithoutAWaitBackOffFurtherEachTry) {
  RateController controller(adaptive(), 8, kStart, 7);
  // The n-th try waits between half of and all of 0.25 s * 2^(n-1).
  for (int tries = 1; tries <= 8; ++tries) {
    const double longest = 0.25 * std::ldexp(1.0, tries - 1);
    const StartTicket ticket = controller.started(at(100.0 * tries), 1);
    const double now = 100.0 * tries + 0.1;
    const double wait =
        secondsOf(controller.refused(at(now), ticket, {}, tries)) - now;
    EXPECT_GE(wait, longest / 2 - 1e-9) << "try " << tries;
    EXPECT_LE(wait, longest + 1e-9) << "try " << tries;
  }
  // No backoff runs past maxWait.
  RateSettings settings = adaptive();
  settings.maxWait = seconds(2);
  RateController bounded(settings, 8, kStart, 7);
  const StartTicket ticket = bounded.started(kStart, 1);
  EXPECT_LE(secondsOf(bounded.refused(at(1), ticket, {}, 20)), 3 + 1e-9);
}

TEST(RateController, TheRateFallsBelowWhatGotThroughAndClimbsBack) {
  RateSettings settings = adaptive();
  settings.maxRate = 1000;
  RateController controller(settings, 4, kStart, 1);
  // Four in flight, answered in 0.1 s: 40 a second get through for 3 s.
  double now = 0;
  while (now < 3) now = sendRound(controller, now, 4, 0.1).end;
  const StartTicket refused = controller.started(at(now), 4);
  controller.refused(at(now + 0.1), refused, {}, 1);
  now += 0.1;
  // Answers that come four at a time make a rough count: within a sixth.
  EXPECT_NEAR(controller.rate(at(now)), 0.8 * 40, 40.0 / 6);
  // Just below what got through a while later, then above once it has held.
  EXPECT_NEAR(controller.rate(at(now + 2.5)), 0.95 * 40, 40.0 / 6);
  EXPECT_GT(controller.rate(at(now + 2.5)), controller.rate(at(now)));
  EXPECT_GT(controller.rate(at(now + 10)), 45);
  // Never above twice what the service allowed, however long the probe: a
  // rate the limit in flight holds back does not grow for ever.
  EXPECT_LT(controller.rate(at(now + 1000)), 2 * 40 * 1.2);

  // Nor above the job's cap.
  settings.maxRate = 30;
  RateController capped(settings, 4, kStart, 1);
  now = 0;
  while (now < 3) now = sendRound(capped, now, 4, 0.1).end;
  capped.refused(at(now + 0.1), capped.started(at(now), 4), {}, 1);
  for (const double later : {0.0, 2.5, 10.0, 1000.0}) {
    EXPECT_LE(capped.rate(at(now + 0.1 + later)), 30) << later;
  }
}

TEST(RateController, AQuotaUsedUpSlowsTheRunOnlyWhenItGoesTooFar) {
  RateController controller(adaptive(), 8, kStart, 1);
  ServiceHint usedUp;
  usedUp.quotaUsedUp = true;
  double now = 0;
  while (now < 2) now = sendRound(controller, now, 8, 0.1).end;
  // Told before anything was refused: the rate is set, the slow start
  // ends, and no pause is taken.
  const StartTicket first = controller.started(at(now), 8);
  controller.answered(at(now + 0.1), first, usedUp);
  EXPECT_GT(controller.rate(at(now + 0.1)), 0);
  EXPECT_FALSE(controller.pausedUntil(at(now + 0.1)));
  EXPECT_EQ(kinds(controller.takeEvents()),
            (std::vector<RateEvent::Kind>{RateEvent::Kind::rateReduced}));
  // Said again right after, while the service's bucket is still empty, it
  // changes nothing.
  const StartTicket second = controller.started(at(now + 0.2), 1);
  controller.answered(at(now + 0.3), second, usedUp);
  EXPECT_TRUE(controller.takeEvents().empty());
}

// A service simulated on the test's clock, and a run against it that does
// what the program's run does with the controller: it starts what the cap
// and the rate let start, sends refused elements again when told, and
// records an element whose tries are spent.
struct SimulatedService {
  enum class Kind { tokenBucket, inFlight } kind = Kind::tokenBucket;
  double rate = 0;          // tokens a second
  double burst = 0;         // the bucket's size, or the limit in flight
  double latency = 0;       // seconds from a start to its answer
  bool asksWait = false;    // refusals carry Retry-After, whole seconds
  bool tellsQuota = false;  // every answer says whether any are left
};

struct SimulatedRun {
  double seconds = 0;
  int refused = 0;
  int records = 0;
  int mostInFlight = 0;  // at once, as the service saw them
  int limitChanges = 0;
};

SimulatedRun simulate(const SimulatedService& service, int elements,
                      std::int64_t connPool) {
  RateController controller(adaptive(), connPool, kStart, 3);
  struct Flight {
    double arrives, answered;
    int element;
    StartTicket ticket;
    bool refused = false, arrived = false, usedUp = false;
    double wait = 0;
  };
  std::vector<Flight> flights;
  std::multimap<double, int> retries;
  std::vector<int> tries(static_cast<std::size_t>(elements), 0);
  double tokens = service.burst, filledAt = 0, now = 0;
  int next = 0, done = 0, atService = 0;
  SimulatedRun run;
  while (done < elements) {
    for (Flight& flight : flights) {
      if (flight.arrived || flight.arrives > now) continue;
      flight.arrived = true;
      if (service.kind == SimulatedService::Kind::tokenBucket) {
        tokens = std::min(service.burst,
                          tokens + (flight.arrives - filledAt) * service.rate);
        filledAt = flight.arrives;
        flight.refused = tokens < 1;
        if (!flight.refused) tokens -= 1;
        flight.usedUp = tokens < 1;
        flight.wait = std::max(1.0, std::ceil((1 - tokens) / service.rate));
      } else {
        flight.refused = ++atService > service.burst;
        run.mostInFlight = std::max(run.mostInFlight, atService);
      }
    }
    for (std::size_t i = 0; i < flights.size();) {
      if (flights[i].answered > now) {
        ++i;
        continue;
      }
      const Flight flight = flights[i];
      flights.erase(flights.begin() + static_cast<std::ptrdiff_t>(i));
      if (service.kind == SimulatedService::Kind::inFlight) --atService;
      ServiceHint hint;
      hint.quotaUsedUp = service.tellsQuota && flight.usedUp;
      controller.answered(at(now), flight.ticket, hint);
      if (!flight.refused) {
        ++done;
        continue;
      }
      ++run.refused;
      if (tries[static_cast<std::size_t>(flight.element)] >= 8) {
        ++run.records;
        ++done;
        continue;
      }
      if (service.asksWait || service.tellsQuota) {
        hint.wait = std::chrono::duration_cast<RateClock::duration>(
            std::chrono::duration<double>(flight.wait));
      }
      retries.emplace(secondsOf(controller.refused(
                          at(now), flight.ticket, hint,
                          tries[static_cast<std::size_t>(flight.element)])),
                      flight.element);
    }
    for (const RateEvent& event : controller.takeEvents()) {
      if (event.kind == RateEvent::Kind::limitReduced ||
          event.kind == RateEvent::Kind::limitRaised) {
        ++run.limitChanges;
      }
    }
    for (;;) {
      const bool retryDue = !retries.empty() && retries.begin()->first <= now;
      if (!retryDue && next >= elements) break;
      if (static_cast<std::int64_t>(flights.size()) >=
          controller.inFlightCap()) {
        controller.heldByLimit();
        break;
      }
      if (secondsOf(controller.nextStart(at(now))) > now + 1e-9) break;
      int element = next;
      if (retryDue) {
        element = retries.begin()->second;
        retries.erase(retries.begin());
      } else {
        ++next;
      }
      ++tries[static_cast<std::size_t>(element)];
      Flight flight{
          now + 0.001, now + service.latency, element,
          controller.started(at(now),
                             static_cast<std::int64_t>(flights.size()) + 1)};
      flights.push_back(flight);
    }
    double soonest = 1e18;
    for (const Flight& flight : flights) {
      soonest =
          std::min(soonest, flight.arrived ? flight.answered : flight.arrives);
    }
    if (!retries.empty()) {
      soonest = std::min(soonest, std::max(retries.begin()->first, now + 1e-6));
    }
    if ((next < elements || !retries.empty()) &&
        static_cast<std::int64_t>(flights.size()) < controller.inFlightCap()) {
      soonest = std::min(
          soonest,
          std::max(secondsOf(controller.nextStart(at(now))), now + 1e-6));
    }
    if (soonest >= 1e17) break;
    now = soonest;
  }
  run.seconds = now;
  return run;
}

struct BucketCase {
  std::string name;
  SimulatedService service;
  int elements = 0;
  double mostRefusedShare = 0;
};

// The figures the run must hold a service to: nothing recorded, few
// refused, and about the service's own pace. A bucket lets its burst through
// at once, so a run may end a little before elements / rate.
TEST(RateController, KeepsToATokenBucketsRate) {
  using Kind = SimulatedService::Kind;
  const std::vector<BucketCase> cases = {
      {"1 a second, Retry-After",
       {Kind::tokenBucket, 1, 5, 0.2, true},
       180,
       0.08},
      {"5 a second, Retry-After",
       {Kind::tokenBucket, 5, 10, 0.1, true},
       300,
       0.05},
      {"5 a second, no field", {Kind::tokenBucket, 5, 10, 0.1}, 300, 0.05},
      {"5 a second, quota fields",
       {Kind::tokenBucket, 5, 10, 0.1, false, true},
       300,
       0.05},
      {"50 a second, no field", {Kind::tokenBucket, 50, 10, 0.02}, 3000, 0.01},
      {"500 a second, Retry-After",
       {Kind::tokenBucket, 500, 10, 0.02, true},
       30000,
       0.01},
      {"500 a second, no field",
       {Kind::tokenBucket, 500, 10, 0.02},
       30000,
       0.01},
  };
  for (const BucketCase& bucket : cases) {
    const SimulatedRun run = simulate(bucket.service, bucket.elements, 50);
    const double ideal = bucket.elements / bucket.service.rate;
    EXPECT_EQ(run.records, 0) << bucket.name;
    EXPECT_LE(run.refused, bucket.mostRefusedShare * bucket.elements)
        << bucket.name;
    EXPECT_LE(run.seconds, 1.2 * ideal) << bucket.name;
    EXPECT_GE(run.seconds, 0.9 * ideal) << bucket.name;
  }
}

TEST(RateController, KeepsToALimitInFlight) {
  SimulatedService service;
  service.kind = SimulatedService::Kind::inFlight;
  service.burst = 8;
  service.latency = 0.1;
  const SimulatedRun run = simulate(service, 2400, 50);
  EXPECT_EQ(run.records, 0);
  EXPECT_LE(run.refused, 0.02 * 2400);
  EXPECT_LE(run.seconds, 1.2 * 2400 * 0.1 / 8);
  // The log hears of the limit now and then, not at every answer.
  EXPECT_LE(run.limitChanges, 30);
}

}  // namespace
}  // namespace jsonbatch::batch
