/*
 * Checks the append-only file: it is created when absent, added to when present, named in the
 * error when it cannot be opened, and written in whole pieces even by several processes at once.
 * Each test reads the file back and compares its bytes.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/files.h"
#include "support/temp_folder.h"

namespace jsonbatch::platform {
namespace {

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(AppendFile, CreatesThenAppendsAfterWhatIsThere) {
  test::TempFolder temp;
  const std::filesystem::path path = temp.path() / "log";
  {
    Result<AppendFile> file = AppendFile::open(path);
    ASSERT_TRUE(file) << file.error().text;
    ASSERT_TRUE(file->append("one\n"));
    ASSERT_TRUE(file->close());
    // Once closed, the file refuses text with a failure. The comparison at the end shows that none
    // of it was written.
    EXPECT_FALSE(file->append("after close\n"));
  }
  Result<AppendFile> again = AppendFile::open(path);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->append("two\n"));
  EXPECT_EQ(readAll(path), "one\ntwo\n");
}

TEST(AppendFile, OpenFailureNamesTheFile) {
  test::TempFolder temp;
  const std::filesystem::path path = temp.path() / "missing" / "log";
  Result<AppendFile> file = AppendFile::open(path);
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().text.find(path.string()), std::string::npos);
}

// Entries from processes writing at the same time must come out whole.
TEST(AppendFile, EntriesOfConcurrentProcessesNeverMix) {
  test::TempFolder temp;
  const std::filesystem::path path = temp.path() / "log";
  constexpr int kProcesses = 4;
  constexpr int kEntries = 500;
  for (int p = 0; p < kProcesses; ++p) {
    // Each child opens the file itself, so the processes share no file position. The child has to
    // end in _exit: otherwise it would go on with this loop and fork children of its own.
    if (fork() == 0) {
      Result<AppendFile> file = AppendFile::open(path);
      if (!file) _exit(1);
      // Long entries make a split visible if writes were not whole.
      std::string entry(3000, static_cast<char>('a' + p));
      entry += '\n';
      for (int i = 0; i < kEntries; ++i) {
        if (!file->append(entry)) _exit(1);
      }
      _exit(0);
    }
  }
  for (int p = 0; p < kProcesses; ++p) {
    int status = 0;
    wait(&status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::istringstream lines(readAll(path));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // A mixed line would have another length or hold two letters, and the count of 4 * 500 = 2000
    // shows that no entry was lost.
    ASSERT_EQ(line.size(), 3000u);
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos);
  }
  EXPECT_EQ(count, kProcesses * kEntries);
}

}  // namespace
}  // namespace jsonbatch::platform
