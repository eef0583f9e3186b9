#pragma once

// Error records, and the activating errors that make a run slow down.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "batch/throttle.h"
#include "job/records.h"
#include "json/value.h"
#include "log/error_log.h"
#include "transport/http_types.h"

namespace jsonbatch::batch {

// The error record of an element's failure, or, for an activating error,
// nothing after logging it and raising the throttle's signal. An activating
// error is one whose status text or failure text holds an entry of
// `errlist` (tested in order, case-sensitive; an empty entry never
// matches) while the throttle can still act; it is logged as
// "Activating error:\n" + statusString + "\n" + err, and the element's
// slot stays empty to be sent again.
//
// In the adaptive mode (Throttle::adapt) an activating error is not logged:
// while its element has tries left it goes to the throttle's refusals with
// what the answer's `headers` say of the service's limits, and the slot
// stays empty; a wait asked for beyond maxWait ends its tries, as their
// end does.
// In the adaptive mode, whether the failure of element `index` is an
// activating error to send again (going to the throttle's refusals as
// getErrorStructure sends it) rather than to record.
bool sendsAgain(Throttle& throttle, const std::vector<std::string>& errlist,
                std::int64_t index, std::string_view statusString,
                std::string_view err,
                std::span<const transport::HttpHeader> headers);

std::optional<job::errorStruct> getErrorStructure(
    Throttle& throttle, log::ErrorLog& log, std::int64_t index,
    std::int64_t status, std::string_view statusString, std::string_view url,
    std::string_view err, const json::Value& req,
    const std::vector<std::string>& errlist,
    std::span<const transport::HttpHeader> headers = {});

}  // namespace jsonbatch::batch
