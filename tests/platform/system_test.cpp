/*
 * Checks what the platform layer reports about the running system: the open file limit, the usable
 * processors, the program's folder and the certificate store. The first two tests change state of
 * the test process or thread, compare the report before and after, and put the old state back. The
 * trust store test instead builds small folder trees and passes their root to systemTrustStore, so
 * the machine's own certificates play no part.
 */
#include "platform/system.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sched.h>
#include <sys/resource.h>
#endif

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_folder.h"
#include "support/text_files.h"

namespace jsonbatch {
namespace {

#if !defined(_WIN32)
// The soft limit is lowered here first, which any process may do and undo
// within its hard limit.
TEST(OpenFileLimit, IsRaisedToTheHardLimit) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // The test needs a finite number to compare with, and a hard limit below 64 would make the
  // lowering to 64 fail, since a soft limit cannot exceed the hard one.
  if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max < 64) {
    GTEST_SKIP() << "no finite hard limit to raise to";
  }
  // Only the soft limit is changed in the copy; an unprivileged process could not raise a lowered
  // hard limit again.
  rlimit lowered = limit;
  lowered.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(platform::openFileLimit(), std::optional<std::uint64_t>(64));
  platform::raiseOpenFileLimit();
  EXPECT_EQ(platform::openFileLimit(),
            std::optional<std::uint64_t>(limit.rlim_max));
  // The limit belongs to the whole process, so later tests would inherit it. The checks after the
  // lowering are EXPECTs, so a failed one still reaches this line.
  setrlimit(RLIMIT_NOFILE, &limit);
}
#endif

#if defined(__linux__)
// A thread of the test narrowed to one processor, as taskset narrows a
// process, and widened back.
TEST(UsableProcessors, AreThoseTheAffinityAllows) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(platform::usableProcessors(),
            static_cast<unsigned>(CPU_COUNT(&all)));
  // Processor 0 may be outside the allowed set: with 2 and 3 allowed, first becomes 2. The loop
  // ends because a successful sched_getaffinity reports at least one processor.
  std::size_t first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(platform::usableProcessors(), 1U);
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}
#endif

TEST(ExecutableFolder, IsTheFolderOfTheRunningTestProgram) {
  Result<std::filesystem::path> folder = platform::executableFolder();
  ASSERT_TRUE(folder.has_value()) << folder.error().text;
  EXPECT_TRUE(folder->is_absolute());
  EXPECT_TRUE(std::filesystem::is_directory(*folder));
  EXPECT_TRUE(std::filesystem::exists(*folder / "jsonbatch_unit_tests"));
}

TEST(SystemTrustStore, IsFoundWhereEachKindOfSystemKeepsIt) {
  // Files under a root of the test's own; a name ending in "/" is a folder,
  // one with " -> " a symbolic link.
  struct Case {
    const char* system;
    std::vector<std::string> entries;
    std::string file;  // expected, relative to the root; empty: none
    // True for debian although no entry names the folder, because writing the bundle creates it as
    // the parent.
    bool folder;       // whether etc/ssl/certs is expected as the folder
  };
  const Case cases[] = {
      {"debian",
       {"etc/ssl/certs/ca-certificates.crt", "etc/ssl/cert.pem"},
       "etc/ssl/certs/ca-certificates.crt",
       true},
      {"fedora",
       {"etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
        "etc/pki/tls/certs/ca-bundle.crt -> "
        "../../ca-trust/extracted/pem/tls-ca-bundle.pem"},
       "etc/pki/tls/certs/ca-bundle.crt",
       false},
      {"rhel without the older name",
       {"etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
       "etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
       false},
      {"opensuse",
       {"etc/ssl/ca-bundle.pem", "etc/ssl/certs/"},
       "etc/ssl/ca-bundle.pem",
       true},
      {"alpine",
       {"etc/ssl/cert.pem", "etc/ssl/certs/"},
       "etc/ssl/cert.pem",
       true},
      {"a folder or a dangling link where a bundle would be",
       {"etc/ssl/certs/ca-certificates.crt/",
        "etc/pki/tls/certs/ca-bundle.crt -> missing.pem", "etc/ssl/cert.pem"},
       "etc/ssl/cert.pem",
       true},
      {"none", {"etc/"}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.system);
    // A fresh folder for each case keeps one system's files from being found in the next.
    test::TempFolder temp;
    const std::filesystem::path root = temp.path() / "root";
    for (const std::string& entry : c.entries) {
      const std::size_t arrow = entry.find(" -> ");
      // Without an arrow, find returns npos and substr takes the whole entry.
      const std::filesystem::path path = root / entry.substr(0, arrow);
      std::filesystem::create_directories(path.parent_path());
      if (arrow != std::string::npos) {
        // The 4 skips " -> ". A relative target is resolved from the link's own folder, so
        // fedora's "../../ca-trust" leads from etc/pki/tls/certs to etc/pki/ca-trust.
        std::filesystem::create_symlink(entry.substr(arrow + 4), path);
      } else if (entry.back() == '/') {
        std::filesystem::create_directories(path);
      } else {
        test::writeFile(path, "certificates");
      }
    }
    const platform::TrustStore store = platform::systemTrustStore(root);
    // The empty case is kept apart because root / "" would give the root with a trailing
    // separator, not an empty path.
    EXPECT_EQ(store.file,
              c.file.empty() ? std::filesystem::path() : root / c.file);
    EXPECT_EQ(store.folder,
              c.folder ? root / "etc/ssl/certs" : std::filesystem::path());
  }
}

}  // namespace
}  // namespace jsonbatch
