/*
 * Checks that a stream opens under a name with a space and non-ASCII characters, and that symbolic
 * links are recognised and resolved, with a temporary folder for each test.
 */
#include "support/file_system.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "platform/files.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

namespace jsonbatch {
namespace {

TEST(FileStream, OpensANameOfAnyCharacters) {
  test::TempFolder temp;
  const std::filesystem::path path =
      temp.path() / "r\xc3\xa9sultat \xe2\x9c\x93";
  std::FILE* file = test::openFileStream(path, "wb");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(std::fwrite("a\nb", 1, 3, file), 3u);
  EXPECT_EQ(std::fclose(file), 0);
  EXPECT_EQ(test::readFile(path), "a\nb");

  // Cleared first, so that ENOENT below can come only from this failed open and not from an
  // earlier call.
  errno = 0;
  EXPECT_EQ(test::openFileStream(temp.path() / "missing", "rb"), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST(Links, AreToldAndResolvedWithoutFollowingThemElsewhere) {
  test::TempFolder temp;
  const std::filesystem::path real = temp.path() / "real";
  std::filesystem::create_directories(real / "inner");
  std::filesystem::create_directory_symlink(real, temp.path() / "link");

  EXPECT_TRUE(test::isSymbolicLink(temp.path() / "link"));
  EXPECT_FALSE(test::isSymbolicLink(real));
  EXPECT_FALSE(test::isSymbolicLink(temp.path() / "missing"));

  // The temporary folder's own path may itself run through a link, so the expected paths start
  // from its canonical form.
  const std::filesystem::path realFolder = std::filesystem::canonical(real);
  EXPECT_EQ(platform::resolveLinks(temp.path() / "link" / "inner"),
            realFolder / "inner");
  // What does not exist yet is joined on to what does.
  EXPECT_EQ(platform::resolveLinks(temp.path() / "link" / "new" / "x"),
            realFolder / "new" / "x");
}

}  // namespace
}  // namespace jsonbatch
