#include "job/stdio_file.h"

#include <fmt/format.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace jsonbatch::job {

Failure fileFailure(std::string_view step, const std::filesystem::path& path,
                    int error) {
  std::string reason =
      std::error_code(error, std::generic_category()).message();
  for (char& c : reason) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return fail(fmt::format("{} {}: {}", step, path.string(), reason));
}

Failure unreachedFailure(const std::filesystem::path& path,
                         const platform::WalkFailure& why) {
  return fail(fmt::format("open {}: {}", path.string(), why.reason));
}

Result<void> closeFile(StdioFile file, const std::filesystem::path& path) {
  errno = 0;
  if (std::fclose(file.release()) != 0)
    return fileFailure("close", path, errno);
  return {};
}

}  // namespace jsonbatch::job
