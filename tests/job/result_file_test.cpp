#include "job/result_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "support/temp_folder.h"
#include "support/text_files.h"

namespace jsonbatch::job {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

fs::perms modeOf(const fs::path& path) {
  return fs::status(path).permissions() & fs::perms::mask;
}

// The whole text written to "result.json" in the job folder at once, as the
// run writes it in pieces.
Result<void> writeResultFile(const fs::path& jobFolder, std::string_view text) {
  platform::Walked<platform::Folder> folder = platform::Folder::open(jobFolder);
  if (!folder) {
    return unreachedFailure(jobFolder / resultFileName, folder.error());
  }
  Result<ResultFile> file = ResultFile::open(*folder);
  if (!file) return file.error();
  Result<void> written = file->write(text);
  if (!written) return written;
  return file->commit();
}

TEST(WriteResultFile, ReplacesTheOldFileWholeWithTheUmasksMode) {
  test::TempFolder temp;
  const fs::path file = temp.path() / resultFileName;
  for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    const mode_t oldMask = ::umask(mask);
    Result<void> created = writeResultFile(temp.path(), "first\n");
    ::umask(oldMask);
    ASSERT_TRUE(created.has_value()) << created.error().text;
    EXPECT_EQ(readFile(file), "first\n");
    // Never forced past what the umask lets a new file have.
    EXPECT_EQ(modeOf(file), fs::perms::all & ~static_cast<fs::perms>(mask));
  }

  // A second name for the old file keeps the old text: the name is
  // replaced, nothing is written through it, whoever owns the other name.
  writeFile(file, std::string(5000, 'o'));
  const fs::path otherName = temp.path() / "other-name.json";
  fs::create_hard_link(file, otherName);
  const std::string text = "{\n\t\"data\": []\n}";
  Result<void> replaced = writeResultFile(temp.path(), text);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().text;
  EXPECT_EQ(readFile(file), text);
  EXPECT_EQ(readFile(otherName), std::string(5000, 'o'));

  Result<void> emptied = writeResultFile(temp.path(), "");
  ASSERT_TRUE(emptied.has_value()) << emptied.error().text;
  EXPECT_EQ(fs::file_size(file), 0u);
  EXPECT_FALSE(fs::exists(temp.path() / newResultFileName));
}

TEST(WriteResultFile, TheOldFileStaysUntilTheNewOneIsWhole) {
  test::TempFolder temp;
  const fs::path file = temp.path() / resultFileName;
  writeFile(file, std::string(70000, 'o'));
  // What a run that died while writing left beside it goes.
  writeFile(temp.path() / newResultFileName, "cut sh");

  platform::Walked<platform::Folder> folder =
      platform::Folder::open(temp.path());
  ASSERT_TRUE(folder.has_value()) << folder.error().reason;
  {
    Result<ResultFile> opened = ResultFile::open(*folder);
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    const std::string large(100000, 'l');
    for (std::string_view piece :
         {std::string_view("{"), std::string_view(), std::string_view(large),
          std::string_view("}")}) {
      Result<void> written = opened->write(piece);
      ASSERT_TRUE(written.has_value()) << written.error().text;
      // Whoever reads result.json meanwhile finds the old one, whole.
      EXPECT_EQ(fs::file_size(file), 70000u);
    }
    Result<void> committed = opened->commit();
    ASSERT_TRUE(committed.has_value()) << committed.error().text;
    EXPECT_EQ(readFile(file), "{" + large + "}");
    EXPECT_FALSE(opened->write("late").has_value());
    EXPECT_FALSE(opened->commit().has_value());
  }
  EXPECT_FALSE(fs::exists(temp.path() / newResultFileName));

  // One given up before it was put in place leaves the old one, and
  // nothing beside it.
  {
    Result<ResultFile> opened = ResultFile::open(*folder);
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    ASSERT_TRUE(opened->write("{\"unfinished"));
  }
  EXPECT_EQ(fs::file_size(file), 100002u);
  EXPECT_FALSE(fs::exists(temp.path() / newResultFileName));
}

TEST(WriteResultFile, FailsNamingTheFile) {
  test::TempFolder temp;
  const fs::path missing = temp.path() / "missing";
  const fs::path occupied = temp.path() / "occupied";
  fs::create_directories(occupied / resultFileName);

  // Only looked at, never opened: a FIFO there cannot block the run.
  const fs::path piped = temp.path() / "piped";
  fs::create_directories(piped);
  ASSERT_EQ(::mkfifo((piped / resultFileName).c_str(), 0600), 0);

  const struct {
    fs::path folder;
    std::string expected;
  } cases[] = {
      {missing, "open " + (missing / resultFileName).string() +
                    ": no such file or directory"},
      {occupied,
       "open " + (occupied / resultFileName).string() + ": is a directory"},
      {piped,
       "open " + (piped / resultFileName).string() + ": not a regular file"},
  };
  for (const auto& c : cases) {
    Result<void> written = writeResultFile(c.folder, "{}");
    ASSERT_FALSE(written.has_value()) << c.folder;
    EXPECT_EQ(written.error().text, c.expected);
    EXPECT_FALSE(fs::exists(c.folder / newResultFileName));
  }
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(fs::status(piped / resultFileName).type(), fs::file_type::fifo);
}

// Whoever may write into a job folder must not be able to make a run write
// elsewhere: result.json as a link fails, to a file that is there or not,
// and neither the link nor where it leads changes.
TEST(WriteResultFile, NeverWritesThroughALinkAtItsName) {
  test::TempFolder temp;
  const fs::path outside = temp.path() / "outside";
  fs::create_directories(outside);
  writeFile(outside / "target", "keep me");
  const fs::path job = temp.path() / "job";
  fs::create_directories(job);

  for (const fs::path& target : {outside / "target", outside / "new"}) {
    SCOPED_TRACE(target);
    fs::remove(job / resultFileName);
    fs::create_symlink(target, job / resultFileName);
    Result<void> written = writeResultFile(job, "{}");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().text, "open " + (job / resultFileName).string() +
                                        ": too many levels of symbolic links");
    EXPECT_EQ(fs::read_symlink(job / resultFileName), target);
  }
  EXPECT_EQ(readFile(outside / "target"), "keep me");
  EXPECT_FALSE(fs::exists(outside / "new"));
}

}  // namespace
}  // namespace jsonbatch::job
