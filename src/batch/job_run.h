#pragma once

// A whole job: read data.json, send every element, write result.json.

#include <chrono>
#include <filesystem>
#include <string>

#include "batch/run_passes.h"
#include "log/error_log.h"
#include "log/failure.h"

namespace jsonbatch::batch {

struct RunOptions {
  // Told how the run stands as it goes; nobody when empty.
  ProgressWatcher progress;
  // An exchange that receives nothing for this long fails with a cause
  // containing "i/o timeout".
  std::chrono::milliseconds idleLimit = std::chrono::minutes(5);
};

// Runs the job `uuid`, the folder of that name in the base folder `absPath`.
// Failures of single elements become records in result.json and do not fail
// the run; a failure returned here means the job could not start, and then
// nothing was sent or written. A name whose folder lies outside the base
// folder is such a failure.
Result<void> callTessvan(const std::filesystem::path& absPath,
                         const std::string& uuid, log::ErrorLog& log,
                         const RunOptions& options = {});

}  // namespace jsonbatch::batch
