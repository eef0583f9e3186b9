#include "support/temp_folder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <system_error>

namespace jsonbatch::test {

namespace {

constexpr std::string_view kPrefix = "jsonbatch-test-";

// Removal is refused unless the folder is one we made: directly under the
// temporary folder and named with our prefix.
bool isOurs(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  if (error || folder.empty()) return false;
  return folder.parent_path() == temp &&
         folder.filename().string().starts_with(kPrefix);
}

}  // namespace

TempFolder::TempFolder() {
  std::error_code error;
  std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  if (error) {
    ADD_FAILURE() << "no temporary folder: " << error.message();
    return;
  }
  std::string pattern = (temp / (std::string(kPrefix) + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot create a temporary folder under " << temp;
    return;
  }
  path_ = pattern;
}

TempFolder::~TempFolder() {
  if (!isOurs(path_)) return;
  std::error_code error;
  std::filesystem::remove_all(path_, error);
}

}  // namespace jsonbatch::test
