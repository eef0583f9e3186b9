#pragma once

// A whole job: read data.json, send every element, write result.json.

#include <chrono>
#include <filesystem>

#include "log/error_log.h"
#include "log/failure.h"

namespace jsonbatch::batch {

struct RunOptions {
  // An exchange that receives nothing for this long fails with a cause
  // containing "i/o timeout".
  std::chrono::milliseconds idleLimit = std::chrono::minutes(5);
};

// Runs the job in `jobFolder`. Failures of single elements become records in
// result.json and do not fail the run; a failure returned here means the job
// could not run at all (nothing usable was written).
Result<void> callTessvan(const std::filesystem::path& jobFolder,
                         log::ErrorLog& log, const RunOptions& options = {});

}  // namespace jsonbatch::batch
