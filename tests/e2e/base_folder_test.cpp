#include "support/base_folder.h"

#include <gtest/gtest.h>

namespace jsonbatch {
namespace {

TEST(BaseFolder, IsTheExecutablesOwnFolderWhateverTheWorkingFolder) {
  test::BaseFolder base;
  test::ProcessOutcome outcome = base.run({});
  ASSERT_FALSE(outcome.timedOut);
  EXPECT_NE(outcome.out.find(base.path().string()), std::string::npos)
      << outcome.out;
}

}  // namespace
}  // namespace jsonbatch
