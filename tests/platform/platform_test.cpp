/*
 * Checks that executableFolder gives an absolute, existing folder holding jsonbatch_unit_tests,
 * asserting success first because the later checks dereference the result.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>

namespace jsonbatch {
namespace {

TEST(ExecutableFolder, IsTheFolderOfTheRunningTestProgram) {
  Result<std::filesystem::path> folder = platform::executableFolder();
  ASSERT_TRUE(folder.has_value()) << folder.error().text;
  EXPECT_TRUE(folder->is_absolute());
  EXPECT_TRUE(std::filesystem::is_directory(*folder));
  EXPECT_TRUE(std::filesystem::exists(*folder / "jsonbatch_unit_tests"));
}

}  // namespace
}  // namespace jsonbatch
