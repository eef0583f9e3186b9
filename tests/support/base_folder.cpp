/*
 * Prepares a temporary deployment of the program and runs it, either as the tests' own user or
 * with root's rights dropped. BaseFolder copies the executable into its base folder and starts
 * both kinds of run from a sibling folder. The unprivileged kind first opens the temporary folder
 * to other users, then goes through the free runUnprivileged, which puts setpriv in front of the
 * command when the tests run as root.
 */
#include "support/base_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <system_error>

namespace jsonbatch::test {

namespace {

constexpr const char* kSetpriv = "/usr/bin/setpriv";

}  // namespace

std::string unprivilegedRunsUnavailable() {
  // Without root there is nothing to drop, so setpriv is not needed.
  if (::geteuid() != 0) return "";
  if (::access(kSetpriv, X_OK) != 0) {
    return "running as root without setpriv (util-linux) to drop to an "
           "unprivileged user";
  }
  return "";
}

ProcessOutcome runUnprivileged(const std::filesystem::path& program,
                               const std::vector<std::string>& arguments,
                               const std::filesystem::path& workingFolder) {
  if (::geteuid() != 0) return runProcess(program, arguments, workingFolder);
  const std::string id = std::to_string(kUnprivilegedId);
  // Clearing the groups keeps root's supplementary groups from still granting access. The "--"
  // ends setpriv's own options, so the program's arguments are not read as such.
  std::vector<std::string> setprivArguments = {"--reuid=" + id, "--regid=" + id,
                                               "--clear-groups", "--",
                                               program.string()};
  setprivArguments.insert(setprivArguments.end(), arguments.begin(),
                          arguments.end());
  return runProcess(kSetpriv, setprivArguments, workingFolder);
}

void letOthersPass(const std::filesystem::path& folder) {
  std::error_code error;
  // Adding leaves the owner's bits as they are, and a repeated call changes nothing.
  std::filesystem::permissions(folder,
                               std::filesystem::perms::others_read |
                                   std::filesystem::perms::others_exec |
                                   std::filesystem::perms::group_read |
                                   std::filesystem::perms::group_exec,
                               std::filesystem::perm_options::add, error);
  if (error) ADD_FAILURE() << "cannot open " << folder << ": " << error;
}

BaseFolder::BaseFolder()
    : base_(temp_.path() / "base"), elsewhere_(temp_.path() / "elsewhere") {
  std::error_code error;
  std::filesystem::create_directories(base_, error);
  std::filesystem::create_directories(elsewhere_, error);
  std::filesystem::copy_file(JSONBATCH_EXECUTABLE, executable(), error);
  if (error) ADD_FAILURE() << "cannot copy the executable: " << error.message();
}

std::filesystem::path BaseFolder::outside() const {
  const std::filesystem::path folder = temp_.path() / "outside";
  // An existing folder is no error here, so the method may be called repeatedly.
  std::filesystem::create_directories(folder);
  return folder;
}

ProcessOutcome BaseFolder::run(
    const std::vector<std::string>& arguments) const {
  return runProcess(executable(), arguments, elsewhere_);
}

ProcessOutcome BaseFolder::runUnprivileged(
    const std::vector<std::string>& arguments) const {
  letOthersPass(temp_.path());
  // The qualifier is needed because the member of the same name hides the free function.
  return test::runUnprivileged(executable(), arguments, elsewhere_);
}

}  // namespace jsonbatch::test
