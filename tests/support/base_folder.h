#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_folder.h"

namespace jsonbatch::test {

// The user and group of unprivileged runs: nobody and nogroup.
inline constexpr uid_t kUnprivilegedId = 65534;

// Why a run as an unprivileged user cannot be made here, or empty when it
// can. Such runs exist because root passes every permission bit. Under
// wine they are never made (kNoUnprivilegedUserUnderWine).
std::string unprivilegedRunsUnavailable();

// Why a test that needs runs as an unprivileged user is left out under
// wine (SKIP_UNDER_WINE).
inline constexpr const char* kNoUnprivilegedUserUnderWine =
    "the Windows program runs under wine as the tests' own user, whose "
    "permission bits it does not test";

// Runs `program` as kUnprivilegedId when the tests run as root (through
// setpriv), as the tests' own user otherwise. Every folder on the way to
// `program` must let others pass (letOthersPass).
ProcessOutcome runUnprivileged(const std::filesystem::path& program,
                               const std::vector<std::string>& arguments,
                               const std::filesystem::path& workingFolder);

// Lets every user list and pass through `folder`, as temporary folders made
// by the tests do not.
void letOthersPass(const std::filesystem::path& folder);

// A temporary base folder holding a copy of the built executable, the way a
// caller deploys it. Runs start from another folder, so that the program has
// to find its base folder from its own path, not from the working folder.
class BaseFolder {
 public:
  BaseFolder();

  const std::filesystem::path& path() const { return base_; }
  std::filesystem::path executable() const { return base_ / "jsonbatch"; }
  // The folder "outside" beside the base folder, made if missing: in the
  // same temporary folder, where a run must not reach through its job name
  // or a link.
  std::filesystem::path outside() const;

  ProcessOutcome run(const std::vector<std::string>& arguments) const;
  // The same as an unprivileged user (see runUnprivileged); the folders
  // above the base folder are opened to let that user pass.
  ProcessOutcome runUnprivileged(
      const std::vector<std::string>& arguments) const;

 private:
  TempFolder temp_;
  std::filesystem::path base_;
  std::filesystem::path elsewhere_;
};

}  // namespace jsonbatch::test
