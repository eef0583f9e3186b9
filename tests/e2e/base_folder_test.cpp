#include "support/base_folder.h"

#include <gtest/gtest.h>

namespace jsonbatch {
namespace {

// The run starts from another folder, where no "job" exists: only the
// executable's own folder can be the one the name is taken in.
TEST(BaseFolder, IsTheExecutablesOwnFolderWhateverTheWorkingFolder) {
  test::BaseFolder base;
  std::filesystem::create_directories(base.path() / "job");
  test::ProcessOutcome outcome = base.run({"-clear", "job"});
  ASSERT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
  EXPECT_FALSE(std::filesystem::exists(base.path() / "job"));
}

}  // namespace
}  // namespace jsonbatch
