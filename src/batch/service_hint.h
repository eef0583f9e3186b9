#pragma once

// What an answer's rate-limit fields ask of a run that learns its rate.

#include <span>

#include "batch/rate_controller.h"
#include "transport/http_types.h"

namespace jsonbatch::batch {

// The wait the fields ask for (Retry-After, or a reset when nothing
// remains), and whether they say nothing remains, read now; nothing for
// an answer without such fields.
ServiceHint serviceHint(std::span<const transport::HttpHeader> headers);

}  // namespace jsonbatch::batch
