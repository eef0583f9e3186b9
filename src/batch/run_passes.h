#pragma once

// The passes of a job run: every element whose slot is still empty is built
// and sent, in list order, never more at once than the limit; an activating
// error makes the run wait for what is in flight, halve the limit and start
// a new pass; the passes end when one finds every slot filled.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "batch/request_build.h"
#include "batch/request_worker.h"
#include "batch/result_slots.h"
#include "batch/throttle.h"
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
  Throttle throttle;
  ResultSlots result;  // one slot per element
  DecodeMemory memory;
  // Exchanges in flight at once, at most, whatever the limit.
  std::int64_t mostInFlight = kMostInFlight;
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
};

// Called from the run's own thread as it goes: after every batch of answers,
// at each pass and each halving, and at least a few times a second while it
// waits. Must return quickly.
using ProgressWatcher = std::function<void(const RunProgress&)>;

// Runs passes until every slot is filled. Returns with nothing in flight.
void runPasses(RunState& run, transport::Transport& transport,
               log::ErrorLog& log, const ProgressWatcher& watcher = {});

}  // namespace jsonbatch::batch
