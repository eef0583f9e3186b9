#include "batch/job_run.h"

namespace jsonbatch::batch {

Result<void> callTessvan(const std::filesystem::path& jobFolder,
                         log::ErrorLog& log, const RunOptions& options) {
  (void)log;
  (void)options;
  return fail("job runs are not available yet: " + jobFolder.string());
}

}  // namespace jsonbatch::batch
