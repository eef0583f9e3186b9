#pragma once

// The passes of a job run: every element whose slot is still empty is built
// and sent, in list order, never more at once than the limit; an activating
// error makes the run wait for what is in flight, halve the limit and start
// a new pass; the passes end when one finds every slot filled.
//
// A run asked to stop hands nothing more over, lets what is in flight end
// and stores it, and gives every element it did not send a record saying
// so; asked a second time it gives up what is still in flight.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch/answer_pool.h"
#include "batch/rate_controller.h"
#include "batch/request_build.h"
#include "batch/request_worker.h"
#include "batch/result_slots.h"
#include "batch/throttle.h"
#include "job/journal.h"
#include "json/value.h"
#include "log/error_log.h"
#include "transport/transport.h"

namespace jsonbatch::batch {

// At most this many exchanges are in flight at once whatever the limit, and
// fewer where the process may not open the descriptors they need (see
// mostInFlight); the limit itself, and what it is halved to, stays the
// job's.
inline constexpr std::int64_t kMostInFlight = 4096;

// How many exchanges may be in flight at once in a process that may have
// `openFiles` files open (nothing: no such limit), after a reserve for the
// program's own files and libcurl's. At least 1.
std::int64_t mostInFlight(std::optional<std::uint64_t> openFiles);

// Everything a run works with between its set-up and its result file.
struct RunState {
  std::vector<json::Value> requests;  // the job's elements, in order
  RequestTemplate shared;             // what every request shares
  std::string url;  // the job's request address, its password masked
  std::vector<std::string> errlist;  // the activating errors
  bool origResp = false;
  // How fast to send: a cap on the rate, and whether to learn it.
  RateSettings rate;
  Throttle throttle;
  ResultSlots result;  // one slot per element
  // What the answers being read may hold.
  AnswerLimits limits = defaultAnswerLimits();
  // Exchanges in flight at once, at most, whatever the limit.
  std::int64_t mostInFlight = kMostInFlight;
  // Where hand-overs, refusals and stored slots are noted, so that a run
  // after a crash can carry on; none for a run that keeps no journal.
  job::JournalWriter* journal = nullptr;
};

// The reasons of the records that stand for elements an interrupted run
// did not finish: stable, for callers to tell them from failures.
inline constexpr std::string_view kNotSentReason =
    "Not sent: the run was interrupted";
inline constexpr std::string_view kAbandonedReason =
    "Interrupted in flight: the service may have received the request";
// The reason of the records of elements not sent because the service asked
// for a longer pause than the job's maxWait allows.
inline constexpr std::string_view kWaitTooLongReason =
    "Not sent: the service asked to wait longer than maxWait";
// The reason of the records of elements not sent because the run's journal
// could not be written, so that a crash could have sent them twice.
inline constexpr std::string_view kJournalFailedReason =
    "Not sent: the run's journal could not be written";

// Requests to stop a run early, made on other threads (an interruption's
// watcher) and read by the run's own.
class StopRequests {
 public:
  // Counts one more request, `what` naming the first, and wakes the run's
  // wait. Safe on any thread, but not in a signal handler.
  void request(std::string_view what);
  // How many requests there were so far.
  int count() const { return count_.load(); }
  // What the first request was; empty before it.
  std::string what() const;
  // `wake` cuts the run's wait short; called on the requesting thread from
  // now on, and no more once the wake is set again (empty) and returned.
  void setWake(std::function<void()> wake);

 private:
  std::atomic<int> count_ = 0;
  mutable std::mutex lock_;
  std::string what_;
  std::function<void()> wake_;
};

// How a run stands, for a person watching it.
struct RunProgress {
  std::size_t elements = 0;    // in the job's list
  std::size_t filled = 0;      // slots filled so far
  std::size_t records = 0;     // filled slots that hold an error record
  std::size_t inFlight = 0;    // exchanges under way
  std::uint64_t answered = 0;  // exchanges ended so far, in every pass
  std::int64_t limit = 0;      // the current concurrency limit
  std::size_t passes = 0;      // passes begun
  // Set in the report that the limit was just halved from this value.
  std::int64_t halvedFrom = 0;
  // Stop requests the run has seen: 1 while it waits for what is in
  // flight, 2 once it gave that up.
  int stopping = 0;
  // With a rate asked for or learnt: requests a second at most now (0 for
  // none), how long the pause the service asked for still lasts, and the
  // refusals so far.
  bool paced = false;
  double rate = 0;
  std::chrono::milliseconds pausedFor{0};
  std::uint64_t refused = 0;
};

// How the passes ended.
struct PassesEnd {
  // Asked to stop, or told by the service to wait longer than maxWait,
  // and so never sent some elements.
  bool stopped = false;
  // Elements never sent, each with a kNotSentReason record (or a
  // kWaitTooLongReason one).
  std::size_t notSent = 0;
  // Elements given up in flight, each with a kAbandonedReason record.
  std::size_t abandoned = 0;
  // With a rate asked for or learnt: refusals by activating errors, and the
  // time spent in pauses the service asked for.
  std::uint64_t refused = 0;
  std::chrono::milliseconds waited{0};
  // In the adaptive mode, the limit and the rate (requests a second; 0 for
  // none) it had learnt by the end.
  std::int64_t limit = 0;
  double rate = 0;
};

// The record of element k of `run` that the run did not finish: status 0,
// `reason`, the job's address and the element.
job::errorStruct unfinishedRecord(const RunState& run, std::size_t k,
                                  std::string_view reason);

// Called from the run's own thread as it goes: after every batch of answers,
// at each pass and each halving, and at least a few times a second while it
// waits. Must return quickly.
using ProgressWatcher = std::function<void(const RunProgress&)>;

// Runs passes until every slot is filled, or until `stop` (when given) is
// asked. Returns with every slot filled and nothing in flight.
PassesEnd runPasses(RunState& run, transport::Transport& transport,
                    log::ErrorLog& log, const ProgressWatcher& watcher = {},
                    StopRequests* stop = nullptr);

}  // namespace jsonbatch::batch
