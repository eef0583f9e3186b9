#pragma once

// Error records, and the activating errors that make a run slow down.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/records.h"
#include "log/error_log.h"

namespace jsonbatch::batch {

// What the run shares with everything that reports a failure: the current
// concurrency limit and the signal that asks the run to halve it.
struct ThrottleState {
  int limit = 1;
  bool throttlePending = false;
};

// The record for a failed element. When the status text or the failure text
// holds one of `errlist` (in order, case-sensitive, empty entries never
// matching) and the limit is above 1, the failure is logged as
// "Activating error:\n" + status + "\n" + failure, the throttle is
// signalled, and no record is returned: the element will be sent again.
std::optional<job::errorStruct> getErrorStructure(
    ThrottleState& throttle, log::ErrorLog& log,
    const std::vector<std::string>& errlist, std::string_view statusText,
    std::string_view failureText);

}  // namespace jsonbatch::batch
