// Names as the file system has them: job folders named in any language, and
// links inside a folder that -clear removes. The same tests run against the
// Windows build under wine, where names cross into UTF-16 and back.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/base_folder.h"
#include "support/child_process.h"
#include "support/text_files.h"

namespace jsonbatch {
namespace {

namespace fs = std::filesystem;

// A name with a letter outside Latin-1, one outside the basic plane's
// Latin scripts, and a character beyond it (a surrogate pair in UTF-16).
const std::string kName =
    "j\xc3\xb6"
    "b \xe5\x90\x8d \xf0\x9f\x93\xa6";

fs::path utf8Path(const std::string& name) {
  return fs::path(std::u8string(name.begin(), name.end()));
}

TEST(FileNames, AJobNamedInAnyLanguageRunsAndIsNamedAsItIs) {
  test::BaseFolder base;
  const fs::path job = base.path() / utf8Path(kName);
  fs::create_directories(job);
  test::writeFile(job / "data.json",
                  R"({"url": "http://127.0.0.1:9/x", "data": []})");

  test::ProcessOutcome ran = base.run({kName});
  EXPECT_EQ(ran.exitStatus, 0);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(test::readFile(job / "result.json"), "{\n\t\"data\": []\n}");

  // A job that is not there is named in its failure byte for byte.
  const std::string missing = kName + " 2";
  test::ProcessOutcome failed = base.run({missing});
  EXPECT_EQ(failed.exitStatus, 0);
  const std::string file =
      test::shownPath(base.path() / utf8Path(missing) / "data.json");
  EXPECT_TRUE(
      failed.out.starts_with("open " + file + ": no such file or directory\n"))
      << failed.out;
  EXPECT_NE(failed.out.find("\n The pass is: " + file + ")\n"),
            std::string::npos)
      << failed.out;

  test::ProcessOutcome cleared = base.run({"-clear", kName});
  EXPECT_EQ(cleared.exitStatus, 0);
  EXPECT_FALSE(fs::exists(job));
}

// Wine removes what a Unix symbolic link leads to, not the link. A link to
// a folder it shows as a link without a tag, which only wine does, so the
// Windows build leaves it where it is and logs it: what it leads to is kept.
// (A link to a file wine shows as a plain file; nothing can tell it apart.)
TEST(FileNames, UnderWineAFolderLinkInsideAClearedFolderIsLeftAlone) {
  if (!test::testingWindowsExecutable()) {
    GTEST_SKIP() << "Linux removes the link itself (command_line_test)";
  }
  test::BaseFolder base;
  const fs::path outside = base.outside();
  test::writeFile(outside / "sentinel", "keep me");
  const fs::path job = base.path() / "job";
  fs::create_directories(job / "a");
  test::writeFile(job / "a" / "file", "x");
  fs::create_directory_symlink(outside, job / "folder");

  test::ProcessOutcome outcome = base.run({"-clear", "job"});
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(test::readFile(outside / "sentinel"), "keep me");
  EXPECT_FALSE(fs::exists(job / "a"));
  EXPECT_TRUE(fs::is_symlink(job / "folder"));
  const std::string log = test::readFile(base.path() / "errors.log");
  EXPECT_NE(log.find("remove " + test::shownPath(job / "folder")),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace jsonbatch
