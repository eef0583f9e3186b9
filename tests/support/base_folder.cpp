#include "support/base_folder.h"

#include <gtest/gtest.h>

#include <system_error>

namespace jsonbatch::test {

BaseFolder::BaseFolder()
    : base_(temp_.path() / "base"), elsewhere_(temp_.path() / "elsewhere") {
  std::error_code error;
  std::filesystem::create_directories(base_, error);
  std::filesystem::create_directories(elsewhere_, error);
  std::filesystem::copy_file(JSONBATCH_EXECUTABLE, executable(), error);
  if (error) ADD_FAILURE() << "cannot copy the executable: " << error.message();
}

ProcessOutcome BaseFolder::run(
    const std::vector<std::string>& arguments) const {
  return runProcess(executable(), arguments, elsewhere_);
}

}  // namespace jsonbatch::test
