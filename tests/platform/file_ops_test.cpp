// Cutting a file and removing a tree, on trees each test builds inside its
// own temporary folder.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/paths.h"
#include "platform/platform.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

namespace jsonbatch::platform {
namespace {

namespace fs = std::filesystem;

// Three targets in turn: a file with content, a name that does not exist, and a folder. The error
// text is built as "open", the full path and the system's words in lower case, so a change to that
// wording breaks this test.
TEST(TruncateExisting, CutsTheFileInPlaceAndCreatesNothing) {
  test::TempFolder temp;
  const fs::path log = temp.path() / "errors.log";
  test::writeFile(log, "entry\n");
  struct stat before {};
  ASSERT_EQ(::stat(log.c_str(), &before), 0);
  ASSERT_TRUE(truncateExisting(log));
  struct stat after {};
  ASSERT_EQ(::stat(log.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, 0);
  // An unchanged inode number shows that the file itself was cut. Removing it and making a new one
  // would also give size 0, but a process that has the log open would go on writing to the old
  // file.
  EXPECT_EQ(after.st_ino, before.st_ino);

  const fs::path missing = temp.path() / "missing.log";
  Result<void> cut = truncateExisting(missing);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text,
            "open " + missing.string() + ": no such file or directory");
  EXPECT_FALSE(fs::exists(missing));

  // A folder given a log's name: opening it for writing has to fail, and what is inside it must be
  // left alone.
  const fs::path folder = temp.path() / "folder.log";
  fs::create_directories(folder / "inside");
  cut = truncateExisting(folder);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text, "open " + folder.string() + ": is a directory");
  EXPECT_TRUE(fs::is_directory(folder / "inside"));
}

// Removes the folder `name` in `parentPath` as -clear does: reached from
// its parent's handle, never followed through a link.
Result<void> removeNamed(const fs::path& parentPath, const fs::path& name) {
  Walked<Folder> parent = Folder::open(parentPath);
  if (!parent) return fail("parent: " + parent.error().reason);
  // With kFolder a link as the last name is refused, so a link called `name` ends here and
  // removeTree is never reached.
  Walked<Folder> folder = parent->openBeneath(name, LastName::kFolder);
  if (!folder) return fail("folder: " + folder.error().reason);
  // The folder's handle is given up to removeTree, while the parent's stays owned here and
  // outlives the call.
  return removeTree(*parent, std::move(*folder));
}

TEST(RemoveTree, RemovesLinksNeverWhatTheyLeadTo) {
  test::TempFolder temp;
  const fs::path outside = temp.path() / "outside";
  fs::create_directories(outside / "kept");
  test::writeFile(outside / "file", "keep me");

  const fs::path tree = temp.path() / "tree";
  fs::create_directories(tree / "a" / "b" / "empty");
  test::writeFile(tree / "a" / "b" / "file", "x");
  test::writeFile(tree / "top", "x");
  // One link to a folder, one to a file and one to nothing, at two depths. A removal that followed
  // the first would empty `outside`, and one that asked whether the third's target exists could
  // leave the link behind and fail to remove its folder.
  fs::create_directory_symlink(outside, tree / "a" / "to-folder");
  fs::create_symlink(outside / "file", tree / "to-file");
  fs::create_symlink(temp.path() / "nowhere", tree / "dangling");

  Result<void> removed = removeNamed(temp.path(), "tree");
  EXPECT_TRUE(removed) << removed.error().text;
  // symlink_status looks at the name itself. A plain exists(tree) would follow a link, and would
  // report a dangling one as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(test::readFile(outside / "file"), "keep me");
  EXPECT_TRUE(fs::is_directory(outside / "kept"));
}

// Every name is opened from the folder before it, and none on the way may
// be a link: what a walk opened is what is acted on.
TEST(Folder, WalksOneNameAtATimeAndNeverThroughALink) {
  test::TempFolder temp;
  const fs::path& root = temp.path();
  const fs::path outside = root / "outside";
  // `outside` has a folder "b" too, so "link/b" would be reached if the walk followed the link;
  // only a refusal gives the expected result.
  fs::create_directories(outside / "b");
  fs::create_directories(root / "base" / "a" / "b");
  const fs::path base = root / "base";
  test::writeFile(base / "a" / "file", "x");
  fs::create_directory_symlink(outside, base / "link");
  fs::create_directory_symlink(outside, base / "a" / "to-folder");
  fs::create_symlink(base / "a" / "file", base / "a" / "to-file");
  fs::create_symlink(root / "nowhere", base / "a" / "dangling");

  constexpr std::string_view kLinkWords = "too many levels of symbolic links";
  const struct {
    std::string relative;
    // Governs the final name only. "link" is reached with kFolderOrLink, but "link/b" is blocked
    // with either value, because there the link is on the way. A last link that may be followed
    // must still lead to a folder: "a/to-file" gives kNotAFolder and "a/dangling" gives kMissing.
    LastName last;
    std::optional<Blocked> blocked;  // none: reached
  } cases[] = {
      {"", LastName::kFolder, std::nullopt},
      {"a/b", LastName::kFolder, std::nullopt},
      {"./a//b", LastName::kFolder, std::nullopt},
      {"link/b", LastName::kFolder, Blocked::kLink},
      {"link/b", LastName::kFolderOrLink, Blocked::kLink},
      {"link", LastName::kFolder, Blocked::kLink},
      {"link", LastName::kFolderOrLink, std::nullopt},
      {"a/to-folder", LastName::kFolder, Blocked::kLink},
      {"a/to-folder", LastName::kFolderOrLink, std::nullopt},
      {"a/to-folder/b", LastName::kFolderOrLink, Blocked::kLink},
      {"a/to-file", LastName::kFolder, Blocked::kLink},
      {"a/to-file", LastName::kFolderOrLink, Blocked::kNotAFolder},
      {"a/dangling", LastName::kFolder, Blocked::kLink},
      {"a/dangling", LastName::kFolderOrLink, Blocked::kMissing},
      {"a/file", LastName::kFolder, Blocked::kNotAFolder},
      {"a/file/x", LastName::kFolder, Blocked::kNotAFolder},
      {"a/missing/b", LastName::kFolder, Blocked::kMissing},
      {"a/../a", LastName::kFolder, Blocked::kRefused},
  };
  // Every case walks from this one handle, so a walk must leave it usable for the next.
  Walked<Folder> start = Folder::open(base);
  ASSERT_TRUE(start) << start.error().reason;
  for (const auto& c : cases) {
    // The same relative path appears with both values of `last`; the suffix tells the two apart in
    // a failure's trace.
    SCOPED_TRACE(c.relative + (c.last == LastName::kFolder ? "" : " (link)"));
    Walked<Folder> folder = start->openBeneath(c.relative, c.last);
    if (!c.blocked) {
      ASSERT_TRUE(folder) << folder.error().reason;
      // The path is the cleaned text, not the place a link leads to: "./a//b" gives base/a/b, ""
      // gives base, and "link" gives base/link although the handle is on `outside`.
      EXPECT_EQ(folder->path(), joinClean(base, c.relative));
      continue;
    }
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().blocked, *c.blocked);
    // The wording is compared for links alone, where it must be the same whether the link is on
    // the way or the last name.
    if (c.blocked == Blocked::kLink) {
      EXPECT_EQ(folder.error().reason, kLinkWords);
    }
  }
}

// A folder stays the one that was opened when its name is given to another
// since: a file opened through it lands in it, not where the name leads.
TEST(Folder, KeepsToTheFolderItOpenedWhenItsNameChanges) {
  test::TempFolder temp;
  const fs::path job = temp.path() / "job";
  const fs::path outside = temp.path() / "outside";
  fs::create_directories(job);
  fs::create_directories(outside);
  Walked<Folder> base = Folder::open(temp.path());
  ASSERT_TRUE(base);
  Walked<Folder> folder = base->openBeneath("job", LastName::kFolder);
  ASSERT_TRUE(folder);

  // From here the name "job" leads to `outside`, while the open handle still stands for the folder
  // now called "moved". Opening by the remembered path would put result.json in `outside`.
  fs::rename(job, temp.path() / "moved");
  fs::create_directory_symlink(outside, job);
  Result<StdioFile> file =
      folder->openFile("result.json", FileUse::kWriteInPlace);
  ASSERT_TRUE(file) << file.error().text;
  file->reset();
  EXPECT_TRUE(fs::exists(temp.path() / "moved" / "result.json"));
  EXPECT_FALSE(fs::exists(outside / "result.json"));
}

// Serves as both user and group id, for the child process and for the files handed over to it.
constexpr uid_t kNobody = 65534;

// Runs removeTree in a child process that cannot remove what root owns:
// as nobody when the tests run as root, as the test's own user otherwise.
// Returns the failure's text, "" for success, or "child failed".
std::string removeTreeUnprivileged(const fs::path& path) {
  std::array<int, 2> pipeEnds{};
  if (::pipe(pipeEnds.data()) != 0) return "child failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeEnds[0]);
    // The order matters: once the user id is no longer root's, the process may not change its
    // groups any more. Setting the real, effective and saved ids together leaves no way back to
    // root. Only the child changes, so the test itself keeps its rights.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 ||
                             ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                             ::setresuid(kNobody, kNobody, kNobody) != 0)) {
      ::_exit(2);
    }
    Result<void> removed = removeNamed(path.parent_path(), path.filename());
    const std::string text = removed ? "" : removed.error().text;
    // A text only partly written ends in status 3, which the parent reports as "child failed"
    // instead of comparing a cut message. _exit skips the destructors and exit handlers the child
    // copied from the test process.
    const bool whole = ::write(pipeEnds[1], text.data(), text.size()) ==
                       static_cast<ssize_t>(text.size());
    ::_exit(whole ? 0 : 3);
  }
  ::close(pipeEnds[1]);
  std::string text;
  std::array<char, 4096> buffer{};
  ssize_t count;
  // Reading ends when no write end is open any more, which is why the parent closed its own first.
  // The pipe is emptied before waitpid, so a child with a long text cannot block on a full pipe
  // while the parent waits for it.
  while ((count = ::read(pipeEnds[0], buffer.data(), buffer.size())) > 0) {
    text.append(buffer.data(), static_cast<std::size_t>(count));
  }
  ::close(pipeEnds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return text;
}

TEST(RemoveTree, GoesOnPastWhatItCannotRemoveAndReportsTheFirstFailure) {
  test::TempFolder temp;
  const bool root = ::geteuid() == 0;
  // The child has to reach the tree through the test's own folder.
  fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec |
                                   fs::perms::others_read |
                                   fs::perms::others_exec);
  const fs::path tree = temp.path() / "tree";
  fs::create_directories(tree / "a");
  fs::create_directories(tree / "z");
  fs::create_directories(tree / "locked");
  test::writeFile(tree / "a" / "file", "x");
  test::writeFile(tree / "z" / "file", "x");
  test::writeFile(tree / "locked" / "inner", "x");
  // As root, all but "locked" and its file are given to the child's user, who may then remove them
  // but not "inner", whose folder stays root's. Otherwise the test's user owns everything, and
  // taking the write permission from "locked" has the same effect.
  if (root) {
    for (const fs::path& path : {tree, tree / "a", tree / "a" / "file",
                                 tree / "z", tree / "z" / "file"}) {
      ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0) << path;
    }
  } else {
    fs::permissions(tree / "locked",
                    fs::perms::owner_read | fs::perms::owner_exec);
  }

  // The file that stays behind keeps "locked" and the tree from being empty, so removing those
  // cannot succeed either. The text must name the file, where the trouble began.
  EXPECT_EQ(
      removeTreeUnprivileged(tree),
      "remove " + (tree / "locked" / "inner").string() + ": permission denied");
  // Both siblings of "locked" must be gone, in whatever order the folder is listed.
  EXPECT_FALSE(fs::exists(tree / "a"));
  EXPECT_FALSE(fs::exists(tree / "z"));
  EXPECT_TRUE(fs::exists(tree / "locked" / "inner"));
  // Gives the owner write permission again, without which "inner" could not be deleted during
  // cleanup.
  if (!root) fs::permissions(tree / "locked", fs::perms::owner_all);
}

}  // namespace
}  // namespace jsonbatch::platform
