/*
 * Opens files and detects symbolic links for tests; a failed lookup gives a false answer, not an
 * exception.
 */
#include "support/file_system.h"

#include <system_error>

namespace jsonbatch::test {

std::FILE* openFileStream(const std::filesystem::path& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

bool isSymbolicLink(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_symlink(
      std::filesystem::symlink_status(path, error));
}

}  // namespace jsonbatch::test
