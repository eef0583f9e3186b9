/*
 * Words the failure for an unreachable folder, and closes files with errors reported.
 */
#include "job/stdio_file.h"

#include <fmt/format.h>

#include <cerrno>
#include <string>

namespace jsonbatch::job {

Failure unreachedFailure(const std::filesystem::path& path,
                         const platform::WalkFailure& why) {
  return fail(fmt::format("open {}: {}", path.string(), why.reason));
}

Result<void> closeFile(StdioFile file, const std::filesystem::path& path) {
  errno = 0;
  // fclose ends the stream even when it fails, so ownership is given up first.
  if (std::fclose(file.release()) != 0)
    return fileFailure("close", path, errno);
  return {};
}

}  // namespace jsonbatch::job
