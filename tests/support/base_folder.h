#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_folder.h"

namespace jsonbatch::test {

// A temporary base folder holding a copy of the built executable, the way a
// caller deploys it. Runs start from another folder, so that the program has
// to find its base folder from its own path, not from the working folder.
class BaseFolder {
 public:
  BaseFolder();

  const std::filesystem::path& path() const { return base_; }
  std::filesystem::path executable() const { return base_ / "jsonbatch"; }

  ProcessOutcome run(const std::vector<std::string>& arguments) const;

 private:
  TempFolder temp_;
  std::filesystem::path base_;
  std::filesystem::path elsewhere_;
};

}  // namespace jsonbatch::test
