#include "batch/run_passes.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include "batch/answer_pool.h"
#include "batch/error_records.h"

namespace jsonbatch::batch {

namespace {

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
    transport_.setBodySink(&pool_);
    // The throttle learns of the request at once: an activating error
    // stored from then on is recorded, since no pass follows to send its
    // element again.
    if (stop_ != nullptr) {
      stop_->setWake([this] {
        run_.throttle.stop();
        transport_.wakeUp();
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

  // Whether the run was asked to stop; it then hands nothing more over.
  // Noticed between elements and after every wait.
  bool stopping() {
    if (!stopping_ && stop_ != nullptr && stop_->count() > 0) {
      stopping_ = true;
      run_.throttle.stop();
      report(0);
    }
    return stopping_;
  }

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
    pool_.expect(k);
    inTransport_[k] = 1;
    transport_.start(std::move(record->httREQUEST), k);
    return true;
  }

  // Asked a second time to stop, the run waits no more for the exchanges
  // in flight; answers that have arrived whole are still stored.
  void abandonOnSecondRequest() {
    if (abandoned_ || !stopping() || stop_->count() < 2) return;
    abandoned_ = true;
    abandonedCount_ = transport_.inFlight();
    transport_.abandonAll();
    report(0);
  }

  // Waits until an exchange ends or an answer is stored.
  void waitForProgress() {
    const std::size_t seen = pool_.unstored();
    // The last answer may have been stored since the caller looked; with
    // none left there is nothing that could end a wait. Exchanges given up
    // in flight are never stored.
    if (seen <= abandonedCount_) return;
    // A person watching sees the clock go on while a slow service keeps
    // the run waiting.
    const auto bound = watcher_ ? std::chrono::milliseconds(250)
                                : std::chrono::milliseconds::max();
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
    for (transport::HttpCompletion& completion : completed_) {
      inTransport_[completion.tag] = 0;
      pool_.complete(std::move(completion));
    }
    report(0);
  }

  // On a pool thread, after an answer is stored.
  void stored() {
    if (wakeWanted_.exchange(false)) transport_.wakeUp();
  }

  void report(std::int64_t halvedFrom) const {
    if (!watcher_) return;
    watcher_(RunProgress{run_.requests.size(), run_.result.filledCount(),
                         run_.result.recordCount(), pool_.unstored(), answered_,
                         run_.throttle.limit(), passes_, halvedFrom,
                         abandoned_ ? 2 : (stopping_ ? 1 : 0)});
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
  bool abandoned_ = false;
  std::size_t abandonedCount_ = 0;
  // Started and not yet handed back by the transport, by element.
  std::vector<unsigned char> inTransport_;
  StoreContext storeContext_;
  std::atomic<bool> wakeWanted_ = false;
  std::uint64_t answered_ = 0;
  std::size_t passes_ = 0;
  std::vector<transport::HttpCompletion> completed_;
  // Last, so that its threads end before anything they use goes.
  AnswerPool pool_;
};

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

}  // namespace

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
  std::vector<unsigned char> abandoned;
  {
    Passes passes(run, transport, log, watcher, stop);
    while (!passes.pass() && !passes.stopping()) {
    }
    if (!passes.stopping()) return {};
    abandoned.resize(run.requests.size());
    for (std::size_t k = 0; k < abandoned.size(); ++k) {
      abandoned[k] = passes.abandoned(k) ? 1 : 0;
    }
  }
  // The pool's threads have stored every answer that arrived whole; what
  // is still open was never sent, or was given up in flight.
  PassesEnd end;
  end.stopped = true;
  for (std::size_t k = 0; k < run.requests.size(); ++k) {
    if (run.result.isFilled(k)) continue;
    if (abandoned[k] != 0) {
      run.result.fill(k, unfinishedRecord(run, k, kAbandonedReason));
      ++end.abandoned;
    } else {
      run.result.fill(k, unfinishedRecord(run, k, kNotSentReason));
      ++end.notSent;
    }
  }
  return end;
}

}  // namespace jsonbatch::batch
