#pragma once

// The passes of a job run: every element whose slot is still empty is built
// and sent, in list order, never more at once than the limit; an activating
// error makes the run wait for what is in flight, halve the limit and start
// a new pass; the passes end when one finds every slot filled.

#include <cstdint>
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

// Everything a run works with between its set-up and its result file.
struct RunState {
  std::vector<json::Value> requests;  // the job's elements, in order
  RequestTemplate shared;             // what every request shares
  std::string url;                    // the job's request address
  std::vector<std::string> errlist;   // the activating errors
  bool origResp = false;
  Throttle throttle;
  ResultSlots result;  // one slot per element
  DecodeMemory memory;
};

// At most this many exchanges are in flight at once whatever the limit, so
// that a huge "connPool" cannot exhaust the process's file descriptors; the
// limit itself, and what it is halved to, stays the job's.
inline constexpr std::int64_t kMostInFlight = 4096;

// Runs passes until every slot is filled. Returns with nothing in flight.
void runPasses(RunState& run, transport::Transport& transport,
               log::ErrorLog& log);

}  // namespace jsonbatch::batch
