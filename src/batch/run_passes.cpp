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
         const ProgressWatcher& watcher)
      : run_(run),
        transport_(transport),
        log_(log),
        watcher_(watcher),
        worker_{run.throttle, log,        run.errlist, run.origResp,
                run.url,      run.result, run.memory},
        pool_(worker_, run.requests, poolThreadCount(), [this] { stored(); }) {
    transport_.setBodySink(&pool_);
  }
  Passes(const Passes&) = delete;
  Passes& operator=(const Passes&) = delete;
  ~Passes() { transport_.setBodySink(nullptr); }

  // One pass over the list; true when it found every slot filled.
  bool pass() {
    ++passes_;
    report(0);
    bool allFilled = true;
    bool handedOver = false;
    const std::size_t count = run_.requests.size();
    for (std::size_t k = 0; k < count; ++k) {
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
    // Elements that fail while being built are not followed by a poll, so
    // a pass in which every open element failed that way would never see
    // the signal they raised, and the passes would repeat for ever.
    if (!handedOver && run_.throttle.poll()) {
      react();
      return false;
    }
    return allFilled;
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
      if (failure) run_.result.fill(k, SlotContent(std::move(*failure)));
      return false;
    }
    const auto limit = static_cast<std::size_t>(
        std::min(run_.throttle.limit.load(), run_.mostInFlight));
    // An answer counts as in flight until it is stored, read or not: its
    // slot is not filled before then, and an activating error in it must
    // reach the poll before its place is given to another request.
    while (pool_.unstored() >= limit) waitForProgress();
    pool_.expect(k);
    transport_.start(std::move(record->httREQUEST), k);
    return true;
  }

  // Waits until an exchange ends or an answer is stored.
  void waitForProgress() {
    const std::size_t seen = pool_.unstored();
    // The last answer may have been stored since the caller looked; with
    // none left there is nothing that could end a wait.
    if (seen == 0) return;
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
                         run_.throttle.limit.load(), passes_, halvedFrom});
  }

  void waitForNothingInFlight() {
    while (pool_.unstored() != 0) waitForProgress();
  }

  // Everything sent before the signal comes back first, so that the service
  // never sees more than the new limit.
  void react() {
    waitForNothingInFlight();
    // Signals raised while waiting belong to this reaction.
    run_.throttle.poll();
    const std::int64_t before = run_.throttle.limit;
    const std::int64_t limit = run_.throttle.halve();
    log::loggErrorMessage(log_, "Reduced threads to:" + std::to_string(limit));
    transport_.setConnectionsPerHost(std::min(limit, run_.mostInFlight));
    report(before);
  }

  RunState& run_;
  transport::Transport& transport_;
  log::ErrorLog& log_;
  const ProgressWatcher& watcher_;
  Worker worker_;
  std::atomic<bool> wakeWanted_ = false;
  std::uint64_t answered_ = 0;
  std::size_t passes_ = 0;
  std::vector<transport::HttpCompletion> completed_;
  // Last, so that its threads end before anything they use goes.
  AnswerPool pool_;
};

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

void runPasses(RunState& run, transport::Transport& transport,
               log::ErrorLog& log, const ProgressWatcher& watcher) {
  Passes passes(run, transport, log, watcher);
  while (!passes.pass()) {
  }
}

}  // namespace jsonbatch::batch
