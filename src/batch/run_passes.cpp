#include "batch/run_passes.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <utility>

#include "batch/answer_pool.h"
#include "batch/error_records.h"
#include "batch/service_hint.h"

namespace jsonbatch::batch {

namespace {

// "4.5", "120", "0.0167": enough digits to tell rates apart.
std::string rateText(double rate) { return fmt::format("{:.3g}", rate); }

// "1 s", "2.5 s", "90 s".
std::string waitText(RateClock::duration wait) {
  return fmt::format(
      "{:.3g} s",
      std::chrono::duration_cast<std::chrono::duration<double>>(wait).count());
}

class Passes {
 public:
  Passes(RunState& run, transport::Transport& transport, log::ErrorLog& log,
         const ProgressWatcher& watcher, StopRequests* stop)
      : run_(run),
        transport_(transport),
        log_(log),
        watcher_(watcher),
        stop_(stop),
        inTransport_(run.requests.size(), 0),
        storeContext_{run.throttle, log,     run.errlist,
                      run.origResp, run.url, run.result},
        pool_(
            storeContext_, run.requests, poolThreadCount(),
            [this] { stored(); }, run.limits) {
    if (run.rate.adaptive || run.rate.maxRate > 0) {
      pace_.emplace(run.rate, run.throttle.limit(), RateClock::now(),
                    std::random_device()());
    }
    if (run.rate.adaptive) tickets_.resize(run.requests.size());
    transport_.setBodySink(&pool_);
    // The throttle learns of the request at once: an activating error
    // stored from then on is recorded, since no pass follows to send its
    // element again.
    if (stop_ != nullptr) {
      stop_->setWake([this] {
        run_.throttle.stop();
        transport_.wakeUp();
        wakeSleep();
      });
    }
  }
  Passes(const Passes&) = delete;
  Passes& operator=(const Passes&) = delete;
  ~Passes() {
    if (stop_ != nullptr) stop_->setWake({});
    transport_.setBodySink(nullptr);
  }

  // One pass over the list; true when it found every slot filled.
  bool pass() {
    ++passes_;
    report(0);
    bool allFilled = true;
    bool handedOver = false;
    const std::size_t count = run_.requests.size();
    for (std::size_t k = 0; k < count && !stopping(); ++k) {
      if (!run_.result.isFilled(k)) {
        allFilled = false;
        if (!handOver(k)) continue;
        handedOver = true;
      }
      if (run_.throttle.poll()) {
        react();
        return false;
      }
    }
    waitForNothingInFlight();
    if (stopping()) return false;
    // Elements that fail while being built are not followed by a poll, so
    // a pass in which every open element failed that way would never see
    // the signal they raised, and the passes would repeat for ever.
    if (!handedOver && run_.throttle.poll()) {
      react();
      return false;
    }
    return allFilled;
  }

  // The adaptive mode's one pass: every element in list order, and each
  // refused one again once the controller says, as fast as it lets.
  // Returns once every element is stored, or the run stops or gives up.
  void sendAdaptively() {
    ++passes_;
    report(0);
    const std::size_t count = run_.requests.size();
    std::size_t next = 0;  // the first element not yet sent
    for (;;) {
      takeRefusals();
      if (stopping() || gaveUp_) break;
      const RateClock::time_point now = RateClock::now();
      std::optional<std::size_t> element;
      const bool retryDue = !retries_.empty() && retries_.top().at <= now;
      if (retryDue) {
        element = retries_.top().element;
      } else {
        while (next < count && run_.result.isFilled(next)) ++next;
        if (next < count) element = next;
      }
      if (!element) {
        if (retries_.empty() && pool_.unstored() <= abandonedCount_) {
          // A refusal is taken before its answer stops counting as
          // unstored: one that came since the last check is there now.
          takeRefusals();
          if (retries_.empty()) break;
          continue;
        }
        waitForProgress(retries_.empty() ? RateClock::time_point::max()
                                         : retries_.top().at);
        continue;
      }
      const auto cap = static_cast<std::size_t>(
          std::min(pace_->inFlightCap(), run_.mostInFlight));
      if (pool_.unstored() >= cap) {
        pace_->heldByLimit();
        waitForProgress();
        continue;
      }
      if (const RateClock::time_point at = pace_->nextStart(now); at > now) {
        waitForProgress(at);
        continue;
      }
      if (retryDue) {
        retries_.pop();
      } else {
        ++next;
      }
      handOverNow(*element, now);
      logRateEvents();
    }
    waitForNothingInFlight();
    takeRefusals();
  }

  // Whether the service asked for a longer pause than the job allows, and
  // how long.
  bool gaveUp() const { return gaveUp_; }
  RateClock::duration askedWait() const { return askedWait_; }

  PassesEnd counts() const {
    PassesEnd end;
    if (pace_) {
      end.refused = run_.throttle.refusals();
      end.waited = std::chrono::duration_cast<std::chrono::milliseconds>(
          pace_->waited());
      if (run_.rate.adaptive) {
        end.limit = pace_->limit();
        end.rate = pace_->rate(RateClock::now());
      }
    }
    return end;
  }

  // Whether the run was asked to stop; it then hands nothing more over.
  // Noticed between elements and after every wait.
  bool stopping() {
    if (!stopping_ && stop_ != nullptr && stop_->count() > 0) {
      stopping_ = true;
      run_.throttle.stop();
      report(0);
    }
    // A hand-over that cannot be noted could be sent twice after a crash:
    // the run sends nothing more, as if interrupted.
    if (!stopping_ && !journalFailed_ && run_.journal != nullptr) {
      if (const std::optional<Failure> failure = run_.journal->failure()) {
        journalFailed_ = true;
        stopping_ = true;
        run_.throttle.stop();
        log::loggErrorMessage(log_,
                              errWrap(*failure, "callTessvan",
                                      "err = journal.write(); sending stopped")
                                  .text);
        report(0);
      }
    }
    return stopping_;
  }

  bool journalFailed() const { return journalFailed_; }

  // Whether element k was still in flight when the run gave up waiting.
  bool abandoned(std::size_t k) const {
    return abandoned_ && inTransport_[k] != 0;
  }

 private:
  // Builds element k and starts its exchange once the limit allows; false
  // when it failed to build, its slot then holding its record (or nothing,
  // for an activating error).
  bool handOver(std::size_t k) {
    const json::Value& element = run_.requests[k];
    const auto index = static_cast<std::int64_t>(k);
    Result<requestStruct> record = buildRequest(run_.shared, index, element);
    if (!record) {
      std::optional<job::errorStruct> failure =
          getErrorStructure(run_.throttle, log_, index, 0, {}, run_.url,
                            record.error().text, element, run_.errlist);
      if (failure) run_.result.fill(k, *failure);
      return false;
    }
    const auto limit = static_cast<std::size_t>(
        std::min(run_.throttle.limit(), run_.mostInFlight));
    // An answer counts as in flight until it is stored, read or not: its
    // slot is not filled before then, and an activating error in it must
    // reach the poll before its place is given to another request.
    for (;;) {
      if (stopping()) return false;
      if (pool_.unstored() < limit) break;
      waitForProgress();
    }
    // A cap on the rate spaces the starts, whatever the limit allows.
    if (pace_) {
      for (;;) {
        if (stopping()) return false;
        const RateClock::time_point now = RateClock::now();
        const RateClock::time_point at = pace_->nextStart(now);
        if (at <= now) break;
        waitForProgress(at);
      }
      pace_->started(RateClock::now(), 0);
    }
    start(k, std::move(record->httREQUEST));
    return true;
  }

  void start(std::size_t k, transport::HttpRequest request) {
    // It counts as in flight from now on, for the limit.
    pool_.expect(k);
    if (run_.journal == nullptr) {
      inTransport_[k] = 1;
      transport_.start(std::move(request), k);
      return;
    }
    // Handed to the engine only once its hand-over is on record: one that
    // a crash could leave unnoted might be sent again.
    run_.journal->handedOver(k);
    noted_.push_back({k, std::move(request)});
  }

  // Writes the hand-overs gathered to the journal and then starts their
  // exchanges; if the journal fails, none of them is sent, each gets its
  // record, and the run sends nothing more.
  void launchNoted() {
    if (noted_.empty()) return;
    const bool written = run_.journal->write().has_value();
    for (Noted& noted : noted_) {
      if (written) {
        inTransport_[noted.element] = 1;
        transport_.start(std::move(noted.request), noted.element);
        continue;
      }
      run_.throttle.stop();
      transport::HttpCompletion unsent;
      unsent.tag = noted.element;
      unsent.outcome.failure = fail(std::string(kJournalFailedReason));
      pool_.complete(std::move(unsent));
    }
    noted_.clear();
  }

  // Builds element k and starts its exchange at once: the adaptive mode
  // has let it start. One that fails to build has its record, since
  // building it again would fail again.
  void handOverNow(std::size_t k, RateClock::time_point now) {
    const json::Value& element = run_.requests[k];
    const auto index = static_cast<std::int64_t>(k);
    Result<requestStruct> record = buildRequest(run_.shared, index, element);
    if (!record) {
      std::optional<job::errorStruct> failure =
          getErrorStructure(run_.throttle, log_, index, 0, {}, run_.url,
                            record.error().text, element, run_.errlist);
      if (failure) run_.result.fill(k, *failure);
      return;
    }
    run_.throttle.countTry(k);
    tickets_[k] =
        pace_->started(now, static_cast<std::int64_t>(pool_.unstored()) + 1);
    start(k, std::move(record->httREQUEST));
  }

  // The refusals the pool's threads found since the last check: each element
  // goes back to be sent when the controller says; one the service told to
  // wait longer than the job allows ends the run's sending.
  void takeRefusals() {
    if (!run_.throttle.adaptive()) return;
    const RateClock::time_point now = RateClock::now();
    for (Refusal& refusal : run_.throttle.takeRefusals()) {
      const std::size_t k = refusal.element;
      if (refusal.waitTooLong) {
        const RateClock::duration wait = *refusal.hint.wait;
        refusal.hint.wait.reset();
        pace_->refused(now, tickets_[k], refusal.hint, run_.throttle.tries(k));
        if (!gaveUp_) {
          gaveUp_ = true;
          askedWait_ = wait;
          // What is still in flight ends as records: nothing follows to
          // send it again.
          run_.throttle.stop();
        }
        continue;
      }
      retries_.push({pace_->refused(now, tickets_[k], refusal.hint,
                                    run_.throttle.tries(k)),
                     k});
    }
    logRateEvents();
  }

  // The controller's changes, one entry each.
  void logRateEvents() {
    if (!pace_) return;
    for (const RateEvent& event : pace_->takeEvents()) {
      switch (event.kind) {
        case RateEvent::Kind::limitReduced:
          log::loggErrorMessage(
              log_, fmt::format("Reduced threads to:{}", event.limit));
          break;
        case RateEvent::Kind::limitRaised:
          log::loggErrorMessage(
              log_, fmt::format("Raised threads to:{}", event.limit));
          break;
        case RateEvent::Kind::rateReduced:
          log::loggErrorMessage(
              log_, fmt::format("Reduced the rate to {} requests a second",
                                rateText(event.rate)));
          break;
        case RateEvent::Kind::paused:
          log::loggErrorMessage(
              log_, fmt::format("Waiting {} before sending again, as the "
                                "service asked",
                                waitText(event.wait)));
          break;
      }
    }
  }

  // Asked a second time to stop, the run waits no more for the exchanges
  // in flight; answers that have arrived whole are still stored.
  void abandonOnSecondRequest() {
    if (abandoned_ || !stopping() || stop_->count() < 2) return;
    launchNoted();
    abandoned_ = true;
    abandonedCount_ = transport_.inFlight();
    transport_.abandonAll();
    report(0);
  }

  // Waits until an exchange ends or an answer is stored, or `until`.
  void waitForProgress(
      RateClock::time_point until = RateClock::time_point::max()) {
    launchNoted();
    const std::size_t seen = pool_.unstored();
    // A person watching sees the clock go on while a slow service keeps
    // the run waiting.
    auto bound = watcher_ ? std::chrono::milliseconds(250)
                          : std::chrono::milliseconds::max();
    const bool bounded = until != RateClock::time_point::max();
    if (bounded) {
      bound =
          std::min(bound, std::max(std::chrono::milliseconds(0),
                                   std::chrono::ceil<std::chrono::milliseconds>(
                                       until - RateClock::now())));
    }
    // The last answer may have been stored since the caller looked; with
    // none left there is nothing that could end a wait. Exchanges given up
    // in flight are never stored.
    if (seen <= abandonedCount_) {
      if (!bounded) return;
      sleepFor(bound);
      report(0);
      return;
    }
    if (transport_.inFlight() == 0) {
      pool_.waitForStored(seen, bound);
      report(0);
      return;
    }
    // The pool wakes the wait below only when asked, and it is asked before
    // the count is looked at again, so that no store falls in between.
    wakeWanted_.store(true);
    if (pool_.unstored() < seen) {
      wakeWanted_.store(false);
      return;
    }
    completed_.clear();
    transport_.waitForCompletions(completed_, bound);
    wakeWanted_.store(false);
    answered_ += completed_.size();
    const RateClock::time_point now = RateClock::now();
    for (transport::HttpCompletion& completion : completed_) {
      inTransport_[completion.tag] = 0;
      if (!tickets_.empty()) {
        const std::optional<transport::HttpResponse>& response =
            completion.outcome.response;
        pace_->answered(
            now, tickets_[completion.tag],
            response ? serviceHint(response->headers) : ServiceHint());
      }
      pool_.complete(std::move(completion));
    }
    logRateEvents();
    report(0);
  }

  // A wait with nothing in flight, which a stop request cuts short.
  void sleepFor(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> locked(sleepLock_);
    sleepWake_.wait_for(locked, bound, [this] { return sleepWoken_; });
  }

  void wakeSleep() {
    {
      const std::lock_guard<std::mutex> locked(sleepLock_);
      sleepWoken_ = true;
    }
    sleepWake_.notify_all();
  }

  // On a pool thread, after an answer is stored.
  void stored() {
    if (wakeWanted_.exchange(false)) transport_.wakeUp();
  }

  void report(std::int64_t halvedFrom) const {
    if (!watcher_) return;
    RunProgress progress{run_.requests.size(),
                         run_.result.filledCount(),
                         run_.result.recordCount(),
                         pool_.unstored(),
                         answered_,
                         run_.throttle.limit(),
                         passes_,
                         halvedFrom,
                         abandoned_ ? 2 : (stopping_ ? 1 : 0)};
    if (pace_) {
      const RateClock::time_point now = RateClock::now();
      progress.paced = true;
      progress.rate = pace_->rate(now);
      progress.refused = run_.throttle.refusals();
      if (run_.rate.adaptive) progress.limit = pace_->limit();
      if (const auto until = pace_->pausedUntil(now)) {
        progress.pausedFor =
            std::chrono::ceil<std::chrono::milliseconds>(*until - now);
      }
    }
    watcher_(progress);
  }

  void waitForNothingInFlight() {
    for (;;) {
      abandonOnSecondRequest();
      if (pool_.unstored() <= abandonedCount_) return;
      waitForProgress();
    }
  }

  // Everything sent before the signal comes back first, so that the service
  // never sees more than the new limit.
  void react() {
    waitForNothingInFlight();
    // No pass follows to send at the new limit.
    if (stopping()) return;
    // Signals raised while waiting belong to this reaction.
    run_.throttle.poll();
    const std::int64_t before = run_.throttle.limit();
    const std::int64_t limit = run_.throttle.halve();
    log::loggErrorMessage(log_, "Reduced threads to:" + std::to_string(limit));
    transport_.setConnectionsPerHost(std::min(limit, run_.mostInFlight));
    report(before);
  }

  RunState& run_;
  transport::Transport& transport_;
  log::ErrorLog& log_;
  const ProgressWatcher& watcher_;
  StopRequests* stop_;
  bool stopping_ = false;
  bool journalFailed_ = false;
  bool abandoned_ = false;
  std::size_t abandonedCount_ = 0;
  // Started and not yet handed back by the transport, by element.
  std::vector<unsigned char> inTransport_;
  StoreContext storeContext_;
  std::atomic<bool> wakeWanted_ = false;
  std::uint64_t answered_ = 0;
  std::size_t passes_ = 0;
  std::vector<transport::HttpCompletion> completed_;
  // Exchanges handed over and noted in the journal, not yet started.
  struct Noted {
    std::size_t element = 0;
    transport::HttpRequest request;
  };
  std::vector<Noted> noted_;

  // With a rate asked for or learnt: its controller; in the adaptive mode
  // what it keeps of each element's last start, and the refused elements,
  // soonest due first.
  std::optional<RateController> pace_;
  std::vector<StartTicket> tickets_;
  struct Retry {
    RateClock::time_point at;
    std::size_t element = 0;
    bool operator>(const Retry& other) const { return at > other.at; }
  };
  std::priority_queue<Retry, std::vector<Retry>, std::greater<>> retries_;
  bool gaveUp_ = false;
  RateClock::duration askedWait_{};
  std::mutex sleepLock_;
  std::condition_variable sleepWake_;
  bool sleepWoken_ = false;

  // Last, so that its threads end before anything they use goes.
  AnswerPool pool_;
};

}  // namespace

job::errorStruct unfinishedRecord(const RunState& run, std::size_t k,
                                  std::string_view reason) {
  job::errorStruct record;
  record.Index = static_cast<std::int64_t>(k);
  record.Error.Status = 0;
  record.Error.Reason = reason;
  record.Error.Url = run.url;
  record.Error.Json = run.requests[k];
  return record;
}

std::int64_t mostInFlight(std::optional<std::uint64_t> openFiles) {
  if (!openFiles) return kMostInFlight;
  // Standard streams, the error log, the result file, libcurl's wake-up
  // pair, a certificate file being read, and room to spare.
  constexpr std::uint64_t kReserve = 32;
  // A connection holds one descriptor, but two while it tries an IPv6 and
  // an IPv4 address at once, and a name lookup under way holds a pair of
  // its own besides what the system's resolver opens.
  constexpr std::uint64_t kPerExchange = 4;
  const std::uint64_t spare = *openFiles > kReserve ? *openFiles - kReserve : 0;
  return std::clamp<std::int64_t>(
      static_cast<std::int64_t>(
          std::min<std::uint64_t>(spare / kPerExchange, kMostInFlight)),
      1, kMostInFlight);
}

void StopRequests::request(std::string_view what) {
  const std::lock_guard<std::mutex> locked(lock_);
  if (count_.load() == 0) what_ = what;
  ++count_;
  if (wake_) wake_();
}

std::string StopRequests::what() const {
  const std::lock_guard<std::mutex> locked(lock_);
  return what_;
}

void StopRequests::setWake(std::function<void()> wake) {
  const std::lock_guard<std::mutex> locked(lock_);
  wake_ = std::move(wake);
}

PassesEnd runPasses(RunState& run, transport::Transport& transport,
                    log::ErrorLog& log, const ProgressWatcher& watcher,
                    StopRequests* stop) {
  if (run.rate.adaptive) run.throttle.adapt(run.requests.size(), run.rate);
  std::vector<unsigned char> abandoned;
  PassesEnd end;
  std::optional<RateClock::duration> askedWait;
  bool journalFailed = false;
  // What the passes store and refuse is noted as it happens; what is
  // filled after them (the records of what they did not finish) is not,
  // so that a later run sends it.
  run.result.setJournal(run.journal);
  run.throttle.setJournal(run.journal);
  {
    Passes passes(run, transport, log, watcher, stop);
    if (run.rate.adaptive) {
      passes.sendAdaptively();
    } else {
      while (!passes.pass() && !passes.stopping()) {
      }
    }
    end = passes.counts();
    journalFailed = passes.journalFailed();
    if (passes.gaveUp() && !passes.stopping()) askedWait = passes.askedWait();
    if (!passes.stopping() && !askedWait) {
      run.result.setJournal(nullptr);
      run.throttle.setJournal(nullptr);
      return end;
    }
    abandoned.resize(run.requests.size());
    for (std::size_t k = 0; k < abandoned.size(); ++k) {
      abandoned[k] = passes.abandoned(k) ? 1 : 0;
    }
  }
  run.result.setJournal(nullptr);
  run.throttle.setJournal(nullptr);
  // The pool's threads have stored every answer that arrived whole; what
  // is still open was never sent, or was given up in flight.
  end.stopped = true;
  const std::string_view notSent = journalFailed ? kJournalFailedReason
                                   : askedWait   ? kWaitTooLongReason
                                                 : kNotSentReason;
  for (std::size_t k = 0; k < run.requests.size(); ++k) {
    if (run.result.isFilled(k)) continue;
    if (abandoned[k] != 0) {
      run.result.fill(k, unfinishedRecord(run, k, kAbandonedReason));
      ++end.abandoned;
    } else {
      run.result.fill(k, unfinishedRecord(run, k, notSent));
      ++end.notSent;
    }
  }
  if (askedWait) {
    log::loggErrorMessage(
        log, fmt::format("The service asked to wait {}, longer than maxWait "
                         "({}): {} of {} elements not sent",
                         waitText(*askedWait), waitText(run.rate.maxWait),
                         end.notSent, run.requests.size()));
  }
  return end;
}

}  // namespace jsonbatch::batch
