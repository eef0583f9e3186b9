#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/platform.h"

namespace jsonbatch::platform {

Result<std::filesystem::path> executableFolder() {
  std::error_code error;
  // /proc/self/exe names the executable file itself, symbolic links resolved,
  // however the program was started.
  std::filesystem::path executable =
      std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return fail(
        fmt::format("cannot find the executable's path: {}", error.message()));
  }
  return executable.parent_path();
}

}  // namespace jsonbatch::platform
