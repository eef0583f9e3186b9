/*
 * Checks that programArguments returns each argument byte for byte, including a byte that is not
 * valid UTF-8.
 */
#include "platform/console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace jsonbatch {
namespace {

TEST(ProgramArguments, AreTheBytesAsGiven) {
  std::string name = "jsonbatch";
  std::string job =
      "j\xc3\xb6"
      "b \xff";
  std::vector<char*> argv = {name.data(), job.data()};
  EXPECT_EQ(platform::programArguments(2, argv.data()),
            (std::vector<std::string>{name, job}));
}

}  // namespace
}  // namespace jsonbatch
