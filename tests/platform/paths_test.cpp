/*
 * Checks how a job name becomes a folder path and where that path lies relative to the base
 * folder. A table drives joinClean and hands its result to containmentIn, without making any
 * folder. The second test builds real folders and a link, because resolvesStrictlyInside is asked
 * about what a path leads to on disk.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_folder.h"

namespace jsonbatch::platform {
namespace {

struct JoinCase {
  const char* name;
  const char* joined;  // relative to the base folder "/base/jobs"
  Containment containment;
};

TEST(JobFolder, JoinsAsTextCleansAndPlaces) {
  const std::filesystem::path base = "/base/jobs";
  const JoinCase cases[] = {
      {"job1", "/base/jobs/job1", Containment::inside},
      {"a/b", "/base/jobs/a/b", Containment::inside},
      {"a/b/", "/base/jobs/a/b", Containment::inside},
      {"./a//b/./", "/base/jobs/a/b", Containment::inside},
      {"a/../b", "/base/jobs/b", Containment::inside},
      // An absolute name stays under the base folder.
      {"/etc", "/base/jobs/etc", Containment::inside},
      {"", "/base/jobs", Containment::base},
      {".", "/base/jobs", Containment::base},
      {"a/..", "/base/jobs", Containment::base},
      {"..", "/base", Containment::outside},
      {"../jobs2", "/base/jobs2", Containment::outside},
      {"../jobs", "/base/jobs", Containment::base},
      {"a/../../x", "/base/x", Containment::outside},
      {"../../../../../..", "/", Containment::outside},
      // Names are taken byte for byte: UTF-8, and bytes that are not.
      {"j\xc3\xb6"
       "b \xe2\x9c\x93",
       "/base/jobs/j\xc3\xb6"
       "b \xe2\x9c\x93",
       Containment::inside},
      {"\xff\xfe/x", "/base/jobs/\xff\xfe/x", Containment::inside},
  };
  for (const JoinCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::path joined = joinClean(base, c.name);
    EXPECT_EQ(joined, std::filesystem::path(c.joined));
    // The place is judged on the cleaned path, by whole names: "/base/jobs2" begins with the text
    // "/base/jobs" and still counts as outside, while "../jobs" leaves the base folder, comes back
    // and counts as base.
    EXPECT_EQ(containmentIn(base, joined), c.containment);
  }
}

TEST(JobFolder, SymbolicLinkLeadingOutIsNotInside) {
  test::TempFolder temp;
  const std::filesystem::path base = temp.path() / "base";
  const std::filesystem::path elsewhere = temp.path() / "elsewhere";
  std::filesystem::create_directories(base / "job");
  std::filesystem::create_directories(elsewhere / "victim");
  std::filesystem::create_directory_symlink(elsewhere, base / "link");

  EXPECT_TRUE(resolvesStrictlyInside(base, joinClean(base, "job")));
  // As text this path lies below the base folder; only following the link shows that it ends in
  // elsewhere.
  EXPECT_FALSE(resolvesStrictlyInside(base, joinClean(base, "link/victim")));
  // The empty name gives the base folder itself, which strictly inside must exclude.
  EXPECT_FALSE(resolvesStrictlyInside(base, joinClean(base, "")));
  EXPECT_FALSE(resolvesStrictlyInside(base, joinClean(base, "..")));
}

}  // namespace
}  // namespace jsonbatch::platform
