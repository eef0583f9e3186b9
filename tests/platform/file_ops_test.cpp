// Files and folders reached through an open folder: what stands at a name,
// creating, replacing and removing files, cutting a file and removing a
// tree, on trees each test builds inside its own temporary folder.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/file_fixtures.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

namespace jsonbatch::platform {
namespace {

namespace fs = std::filesystem;
using test::Standing;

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
  // The same inode shows that the file was cut and not replaced, so a process that has it open
  // goes on writing to the file under this name.
  EXPECT_EQ(after.st_ino, before.st_ino);

  const fs::path missing = temp.path() / "missing.log";
  Result<void> cut = truncateExisting(missing);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text,
            "open " + missing.string() + ": no such file or directory");
  EXPECT_FALSE(fs::exists(missing));

  const fs::path folder = temp.path() / "folder.log";
  fs::create_directories(folder / "inside");
  // A folder is refused by the open, and its content must still be there afterwards.
  cut = truncateExisting(folder);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text, "open " + folder.string() + ": is a directory");
  EXPECT_TRUE(fs::is_directory(folder / "inside"));
}

// Removes the folder `name` in `parentPath` as -clear does: reached from
// its parent's handle, never followed through a link.
Result<void> removeNamed(const fs::path& parentPath, const fs::path& name) {
  Walked<Folder> parent = Folder::open(parentPath);
  // An error from opening a folder carries only a reason, so the prefix tells which of the two
  // opens failed.
  if (!parent) return fail("parent: " + parent.error().reason);
  Walked<Folder> folder = parent->openBeneath(name, LastName::folder);
  if (!folder) return fail("folder: " + folder.error().reason);
  // The folder's handle is given away here, while the parent stays open in this function until the
  // removal has returned.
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
  // Links to a folder, to a file and to nothing, at two depths. Following the first would empty
  // outside, which is why its content is checked at the end.
  fs::create_directory_symlink(outside, tree / "a" / "to-folder");
  fs::create_symlink(outside / "file", tree / "to-file");
  fs::create_symlink(temp.path() / "nowhere", tree / "dangling");

  Result<void> removed = removeNamed(temp.path(), "tree");
  EXPECT_TRUE(removed) << removed.error().text;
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
  fs::create_directories(outside / "b");
  fs::create_directories(root / "base" / "a" / "b");
  const fs::path base = root / "base";
  test::writeFile(base / "a" / "file", "x");
  fs::create_directory_symlink(outside, base / "link");
  fs::create_directory_symlink(outside, base / "a" / "to-folder");
  fs::create_symlink(base / "a" / "file", base / "a" / "to-file");
  fs::create_symlink(root / "nowhere", base / "a" / "dangling");

  constexpr std::string_view kLinkWords = "too many levels of symbolic links";
  // A link on the way is refused in both modes, so "link/b" fails twice, while "link" alone is
  // reached with folderOrLink. If that last link leads to a file the result is notAFolder, and if
  // it leads nowhere it is missing. An empty name gives the starting folder itself, and ".." is
  // refused even where it would stay inside, as in "a/../a".
  const struct {
    std::string relative;
    LastName last;
    std::optional<Blocked> blocked;  // none: reached
  } cases[] = {
      {"", LastName::folder, std::nullopt},
      {"a/b", LastName::folder, std::nullopt},
      {"./a//b", LastName::folder, std::nullopt},
      {"link/b", LastName::folder, Blocked::link},
      {"link/b", LastName::folderOrLink, Blocked::link},
      {"link", LastName::folder, Blocked::link},
      {"link", LastName::folderOrLink, std::nullopt},
      {"a/to-folder", LastName::folder, Blocked::link},
      {"a/to-folder", LastName::folderOrLink, std::nullopt},
      {"a/to-folder/b", LastName::folderOrLink, Blocked::link},
      {"a/to-file", LastName::folder, Blocked::link},
      {"a/to-file", LastName::folderOrLink, Blocked::notAFolder},
      {"a/dangling", LastName::folder, Blocked::link},
      {"a/dangling", LastName::folderOrLink, Blocked::missing},
      {"a/file", LastName::folder, Blocked::notAFolder},
      {"a/file/x", LastName::folder, Blocked::notAFolder},
      {"a/missing/b", LastName::folder, Blocked::missing},
      {"a/../a", LastName::folder, Blocked::refused},
  };
  // One starting folder serves all the cases, so openBeneath must leave it usable whether or not
  // the walk succeeds.
  Walked<Folder> start = Folder::open(base);
  ASSERT_TRUE(start) << start.error().reason;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative + (c.last == LastName::folder ? "" : " (link)"));
    Walked<Folder> folder = start->openBeneath(c.relative, c.last);
    if (!c.blocked) {
      ASSERT_TRUE(folder) << folder.error().reason;
      // The path is made of the names that were asked for: "./a//b" gives base/a/b, and a link
      // taken as the last name keeps its own name instead of its target's.
      EXPECT_EQ(folder->path(), joinClean(base, c.relative));
      continue;
    }
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().blocked, *c.blocked);
    if (c.blocked == Blocked::link) {
      EXPECT_EQ(folder.error().reason, kLinkWords);
    }
  }
}

// A folder stays the one that was opened when its name is given to another
// since: a file opened through it lands in it, not where the name points.
TEST(Folder, KeepsToTheFolderItOpenedWhenItsNameChanges) {
  test::TempFolder temp;
  const fs::path job = temp.path() / "job";
  const fs::path outside = temp.path() / "outside";
  fs::create_directories(job);
  fs::create_directories(outside);
  Walked<Folder> base = Folder::open(temp.path());
  ASSERT_TRUE(base);
  Walked<Folder> folder = base->openBeneath("job", LastName::folder);
  ASSERT_TRUE(folder);

  fs::rename(job, temp.path() / "moved");
  // The name job now leads to outside, so opening the file by its full path would put it there.
  fs::create_directory_symlink(outside, job);
  // The file does not exist yet, so this use has to create it. The two checks at the end show in
  // which folder it landed.
  Result<StdioFile> file =
      folder->openFile("result.json", FileUse::writeInPlace);
  ASSERT_TRUE(file) << file.error().text;
  file->reset();
  EXPECT_TRUE(fs::exists(temp.path() / "moved" / "result.json"));
  EXPECT_FALSE(fs::exists(outside / "result.json"));
}

// Given as a number, so that the system needs no user entry for it.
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
    // The order matters: groups go first and the user last, because a process that has given up
    // root may no longer change its groups. Real, effective and saved ids are all set, which
    // leaves no way back to root.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 ||
                             ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                             ::setresuid(kNobody, kNobody, kNobody) != 0)) {
      ::_exit(2);
    }
    Result<void> removed = removeNamed(path.parent_path(), path.filename());
    const std::string text = removed ? "" : removed.error().text;
    // One write is expected to take the whole text. If it does not, the child ends with status 3
    // and the caller gets "child failed" instead of half a message.
    const bool whole = ::write(pipeEnds[1], text.data(), text.size()) ==
                       static_cast<ssize_t>(text.size());
    ::_exit(whole ? 0 : 3);
  }
  ::close(pipeEnds[1]);
  std::string text;
  std::array<char, 4096> buffer{};
  ssize_t count;
  // The loop ends once the child has gone, because the parent closed its own write end before
  // reading.
  while ((count = ::read(pipeEnds[0], buffer.data(), buffer.size())) > 0) {
    text.append(buffer.data(), static_cast<std::size_t>(count));
  }
  ::close(pipeEnds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that died before writing leaves an empty text too, and that would read as success
  // without this check.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return text;
}

TEST(RemoveTree, GoesOnPastWhatItCannotRemoveAndReportsTheFirstFailure) {
  test::TempFolder temp;
  // Decides how locked is kept from the child. As root, the test gives nobody all of the tree
  // except locked and its file. As another user, it takes the write permission away from locked.
  const bool root = ::geteuid() == 0;
  // The child has to reach the tree through the test's own folder.
  fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec |
                                   fs::perms::others_read |
                                   fs::perms::others_exec);
  const fs::path tree = temp.path() / "tree";
  // Two neighbours of locked, which have to go although locked cannot. A walk that stopped at its
  // first failure would leave at least one of them, unless it happened to reach locked last.
  fs::create_directories(tree / "a");
  fs::create_directories(tree / "z");
  fs::create_directories(tree / "locked");
  test::writeFile(tree / "a" / "file", "x");
  test::writeFile(tree / "z" / "file", "x");
  test::writeFile(tree / "locked" / "inner", "x");
  if (root) {
    for (const fs::path& path : {tree, tree / "a", tree / "a" / "file",
                                 tree / "z", tree / "z" / "file"}) {
      ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0) << path;
    }
  } else {
    // Removing a name takes write permission on the folder that holds it, not on the file, so this
    // is what protects inner.
    fs::permissions(tree / "locked",
                    fs::perms::owner_read | fs::perms::owner_exec);
  }

  // The text names inner, where the removal first failed. The folders locked and tree cannot go
  // either, being no longer emptied, but those later failures must not take its place.
  EXPECT_EQ(
      removeTreeUnprivileged(tree),
      "remove " + (tree / "locked" / "inner").string() + ": permission denied");
  EXPECT_FALSE(fs::exists(tree / "a"));
  EXPECT_FALSE(fs::exists(tree / "z"));
  EXPECT_TRUE(fs::exists(tree / "locked" / "inner"));
  // Gives the permissions back, so that the test's own user can remove inner again.
  if (!root) fs::permissions(tree / "locked", fs::perms::owner_all);
}

// The umask is the process's; it is set for the length of one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

mode_t modeOf(const fs::path& path) {
  struct stat status {};
  // lstat looks at the name itself and not through a link. The 0 for a failed call matches no mode
  // that the tests expect.
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

Walked<Folder> openTemp(const test::TempFolder& temp) {
  return Folder::open(temp.path());
}

TEST(FolderKindOf, TellsWhatStandsAtANameWithoutFollowingOrOpeningIt) {
  const struct {
    Standing standing;
    EntryKind kind;
  } cases[] = {
      {Standing::nothing, EntryKind::missing},
      {Standing::file, EntryKind::regularFile},
      {Standing::folder, EntryKind::folder},
      {Standing::linkToFile, EntryKind::link},
      {Standing::linkToFolder, EntryKind::link},
      {Standing::danglingLink, EntryKind::link},
      {Standing::fifo, EntryKind::other},
      {Standing::socket, EntryKind::other},
  };
  test::TempFolder temp;
  Walked<Folder> folder = openTemp(temp);
  ASSERT_TRUE(folder);
  for (const auto& c : cases) {
    SCOPED_TRACE(test::describe(c.standing));
    const fs::path path = temp.path() / "entry";
    test::place(c.standing, path);
    // Opening a FIFO can wait for its other end, so the call runs under a time limit and a kindOf
    // that opened the entry would fail the test instead of hanging it.
    Result<EntryKind> kind = test::returnsWithoutWaiting(
        path, [&] { return folder->kindOf("entry"); });
    ASSERT_TRUE(kind) << kind.error().text;
    EXPECT_EQ(*kind, c.kind);
    // remove_all takes away a link but not what it leads to, so the target needs a call of its
    // own. Where there is no such entry, the call does nothing.
    fs::remove_all(path);
    fs::remove_all(test::targetOf(path));
  }
}

// Every open of a file the program reads or appends to (the job file, the
// logs, and result.json written in place) refuses what is not a regular
// file, and never waits for it: a FIFO that nobody or somebody reads, a
// socket, a device. What stands there stays as it was.
TEST(OpenRegular, EveryOpenRefusesWhatIsNotARegularFileWithoutWaiting) {
  using Open = std::function<std::string(const Folder&, const fs::path&)>;
  // Turns success into the text "opened", so that one comparison below covers both outcomes. The
  // parameter is generic because the opens return different Result types.
  auto failureOf = [](const auto& opened) {
    return opened ? std::string("opened") : opened.error().text;
  };
  const struct {
    const char* name;
    Open open;
    // Says whether the open may go through a link at the last name. The device is reached through
    // a link to /dev/null, so that case is skipped for an open that refuses links.
    bool followsLinks;
  } opens[] = {
      {"AppendFile::open",
       [&](const Folder& folder, const fs::path& name) {
         return failureOf(AppendFile::open(folder.path() / name));
       },
       true},
      {"truncateExisting",
       [&](const Folder& folder, const fs::path& name) {
         return failureOf(truncateExisting(folder.path() / name));
       },
       true},
      {"Folder::openFile to read",
       [&](const Folder& folder, const fs::path& name) {
         return failureOf(folder.openFile(name, FileUse::read));
       },
       true},
      {"Folder::openFile to write in place",
       [&](const Folder& folder, const fs::path& name) {
         return failureOf(folder.openFile(name, FileUse::writeInPlace));
       },
       false},
  };
  enum class What { fifo, readFifo, socket, device };
  for (const auto& open : opens) {
    for (const What what :
         {What::fifo, What::readFifo, What::socket, What::device}) {
      if (what == What::device && !open.followsLinks) continue;
      SCOPED_TRACE(std::string(open.name) + ", " +
                   (what == What::fifo       ? "a FIFO"
                    : what == What::readFifo ? "a FIFO somebody reads"
                    : what == What::socket   ? "a socket"
                                             : "a link to /dev/null"));
      test::TempFolder temp;
      const fs::path path = temp.path() / "errors.log";
      if (what == What::socket) {
        test::place(Standing::socket, path);
      } else if (what == What::device) {
        fs::create_symlink("/dev/null", path);
      } else {
        test::place(Standing::fifo, path);
      }
      int reader = -1;
      if (what == What::readFifo) {
        // Without O_NONBLOCK this open would itself wait for a writer. The reader matters because
        // a non-blocking open for writing fails on a FIFO that nobody reads but succeeds when
        // somebody does, and both ways must end in a refusal.
        reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
      }
      const fs::file_type before = fs::symlink_status(path).type();
      Walked<Folder> folder = Folder::open(temp.path());
      ASSERT_TRUE(folder);
      const std::string failure = test::returnsWithoutWaiting(
          path, [&] { return open.open(*folder, "errors.log"); });
      if (reader >= 0) ::close(reader);
      // The text is the same in all cases, although the system has errors of its own for some of
      // them, such as ENXIO for opening a socket.
      EXPECT_EQ(failure, "open " + path.string() + ": not a regular file");
      // Compares the type of the name itself, so a link replaced by a plain file would be noticed.
      EXPECT_EQ(fs::symlink_status(path).type(), before);
    }
  }
}

TEST(FolderKindOf, FailsWhenTheSystemCannotTell) {
  test::TempFolder temp;
  test::writeFile(temp.path() / "file", "x");
  Walked<Folder> folder = openTemp(temp);
  ASSERT_TRUE(folder);
  // An absent name is an answer, EntryKind::missing. A name below a plain file is a failure,
  // because the path cannot be walked at all.
  Result<EntryKind> kind = folder->kindOf("file/below");
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().text, "stat " + (temp.path() / "file/below").string() +
                                   ": not a directory");
}

TEST(FolderCreateFile, LeavesTheModeToTheUmask) {
  // The file is requested with 0777 and the umask takes bits away: 0777 without 022 is 0755, and
  // without 077 it is 0700. The empty umask shows the full request.
  const struct {
    mode_t umask;
    mode_t mode;
  } cases[] = {{022, 0755}, {077, 0700}, {0, 0777}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.umask);
    test::TempFolder temp;
    Walked<Folder> folder = openTemp(temp);
    ASSERT_TRUE(folder);
    // The lambda ends the changed umask as soon as the file exists, so the rest of the test runs
    // under the usual one.
    Result<StdioFile> file = [&] {
      ScopedUmask mask(c.umask);
      return folder->createFile("result.json.new");
    }();
    ASSERT_TRUE(file) << file.error().text;
    const fs::path path = temp.path() / "result.json.new";
    EXPECT_EQ(modeOf(path), c.mode);
    EXPECT_EQ(fs::file_size(path), 0u);
    ASSERT_EQ(std::fputs("[]", file->get()), 1);
    // The text is read back while the stream is still open, so it must be the flush, and not a
    // later close, that brought it into the file.
    ASSERT_TRUE(flushToDisk(file->get(), path));
    EXPECT_EQ(test::readFile(path), "[]");
  }
}

// A file an earlier run left loses its name and nothing else: a file that
// shares it through a hard link keeps its text.
TEST(FolderCreateFile, RemovesAFileLeftAtTheNameFirst) {
  const struct {
    const char* leftover;
    mode_t mode;
    bool hardLinked;
  } cases[] = {
      {"a file", 0644, false},
      {"a read-only file", 0444, false},
      {"a hard link", 0644, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leftover);
    test::TempFolder temp;
    const fs::path path = temp.path() / "result.json.new";
    const fs::path other = temp.path() / "other";
    test::writeFile(path, "left by a run that died");
    // The read-only case works because removing a name depends on the folder's permissions and not
    // on the file's. Opening the old file for writing would be refused to an ordinary user.
    fs::permissions(path, static_cast<fs::perms>(c.mode));
    // Both names share one inode. Cutting the old file instead of removing its name would empty
    // other as well.
    if (c.hardLinked) fs::create_hard_link(path, other);
    Walked<Folder> folder = openTemp(temp);
    ASSERT_TRUE(folder);

    Result<StdioFile> file = folder->createFile("result.json.new");
    ASSERT_TRUE(file) << file.error().text;
    EXPECT_EQ(fs::file_size(path), 0u);
    ASSERT_EQ(std::fputs("new", file->get()), 1);
    // release() gives up ownership, so the stream is closed once, here, where the result of fclose
    // can be checked.
    ASSERT_EQ(std::fclose(file->release()), 0);
    EXPECT_EQ(test::readFile(path), "new");
    if (c.hardLinked) {
      EXPECT_EQ(test::readFile(other), "left by a run that died");
    }
  }
}

TEST(FolderCreateFile, RefusesWhatIsNotAFileAndLeavesItAsItIs) {
  // The reason depends on what stands there: links are reported as links whatever they lead to, a
  // folder as a directory, and the other kinds as an existing file.
  const struct {
    Standing standing;
    std::string_view reason;
  } cases[] = {
      {Standing::linkToFile, "too many levels of symbolic links"},
      {Standing::danglingLink, "too many levels of symbolic links"},
      {Standing::linkToFolder, "too many levels of symbolic links"},
      {Standing::folder, "is a directory"},
      {Standing::fifo, "file exists"},
      {Standing::socket, "file exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(test::describe(c.standing));
    test::TempFolder temp;
    const fs::path path = temp.path() / "result.json.new";
    test::place(c.standing, path);
    const fs::file_status before = fs::symlink_status(path);
    Walked<Folder> folder = openTemp(temp);
    ASSERT_TRUE(folder);

    // The FIFO has no other end, so an open that waited for one would hang without this time
    // limit.
    Result<StdioFile> file = test::returnsWithoutWaiting(
        path, [&] { return folder->createFile("result.json.new"); });
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().text,
              "create " + path.string() + ": " + std::string(c.reason));
    EXPECT_EQ(fs::symlink_status(path).type(), before.type());
    if (c.standing == Standing::linkToFile) {
      EXPECT_EQ(test::readFile(test::targetOf(path)), "target");
    }
    // An open that creates files and follows links would make the missing target, so the target's
    // absence shows that the link was not followed.
    if (c.standing == Standing::danglingLink) {
      EXPECT_FALSE(fs::exists(test::targetOf(path)));
    }
    if (c.standing == Standing::folder) {
      EXPECT_EQ(test::readFile(path / "inside"), "inside");
    }
  }
}

TEST(FolderReplace, GivesTheNameToTheNewFileWhateverStoodThere) {
  const struct {
    Standing standing;
    bool hardLinked;  // the file at the name has a second name, "other"
  } cases[] = {
      {Standing::nothing, false},      {Standing::file, false},
      {Standing::file, true},          {Standing::linkToFile, false},
      {Standing::linkToFolder, false}, {Standing::danglingLink, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(test::describe(c.standing)) +
                 (c.hardLinked ? " with another name" : ""));
    test::TempFolder temp;
    const fs::path to = temp.path() / "result.json";
    test::place(c.standing, to);
    // The replaced file loses only this name. Its inode lives on as other and has to keep the text
    // "old".
    if (c.hardLinked) fs::create_hard_link(to, temp.path() / "other");
    test::writeFile(temp.path() / "result.json.new", "new");
    Walked<Folder> folder = openTemp(temp);
    ASSERT_TRUE(folder);

    Result<void> replaced = folder->replace("result.json.new", "result.json");
    ASSERT_TRUE(replaced) << replaced.error().text;
    // Looks at the name itself: had the link been followed, its target would hold the new text and
    // a link would still stand here.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(to)));
    EXPECT_EQ(test::readFile(to), "new");
    EXPECT_FALSE(
        fs::exists(fs::symlink_status(temp.path() / "result.json.new")));
    if (c.hardLinked) {
      EXPECT_EQ(test::readFile(temp.path() / "other"), "old");
    }
    if (c.standing == Standing::linkToFile) {
      EXPECT_EQ(test::readFile(test::targetOf(to)), "target");
    }
    if (c.standing == Standing::linkToFolder) {
      // A replacement that went through the link would have put the new file into this folder.
      EXPECT_TRUE(fs::is_empty(test::targetOf(to)));
    }
  }
}

TEST(FolderReplace, FailsOverAFolderOrFromNothingAndLeavesBoth) {
  test::TempFolder temp;
  test::place(Standing::folder, temp.path() / "result.json");
  test::writeFile(temp.path() / "result.json.new", "new");
  Walked<Folder> folder = openTemp(temp);
  ASSERT_TRUE(folder);
  // Both failures below name the source and the target, so the shared part of the text is built
  // once.
  const std::string names = (temp.path() / "result.json.new").string() +
                            " to " + (temp.path() / "result.json").string();

  Result<void> replaced = folder->replace("result.json.new", "result.json");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().text, "rename " + names + ": is a directory");
  EXPECT_EQ(test::readFile(temp.path() / "result.json.new"), "new");
  EXPECT_EQ(test::readFile(temp.path() / "result.json" / "inside"), "inside");

  // With the source gone, the missing source is reported, although the folder still stands at the
  // target.
  fs::remove(temp.path() / "result.json.new");
  replaced = folder->replace("result.json.new", "result.json");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().text,
            "rename " + names + ": no such file or directory");
}

// A reader that opens the name while it is replaced again and again finds
// one whole file each time, never none and never a part.
TEST(FolderReplace, AReaderFindsTheOldFileOrTheNewOneWhole) {
  test::TempFolder temp;
  const fs::path to = temp.path() / "result.json";
  // 64 << 10 is 65536 bytes, enough for a file that was written in place to be caught half done.
  constexpr std::size_t kSize = 64 << 10;
  test::writeFile(to, std::string(kSize, 'a'));
  Walked<Folder> folder = openTemp(temp);
  ASSERT_TRUE(folder);

  std::atomic<bool> writing{true};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (writing.load()) {
      const std::string text = test::readFile(to);
      // A whole file has the full size and one letter throughout. A cut one fails the first test,
      // and a mixture of two rounds fails the second.
      if (text.size() != kSize ||
          text.find_first_not_of(text[0]) != std::string::npos) {
        torn.fetch_add(1);
      }
    }
  });
  for (int round = 0; round < 300; ++round) {
    Result<StdioFile> file = folder->createFile("result.json.new");
    ASSERT_TRUE(file) << file.error().text;
    // Round 0 writes 'a', round 25 'z' and round 26 'a' again, so two rounds in a row never use
    // the same letter.
    const std::string text(kSize, static_cast<char>('a' + round % 26));
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), file->get()), kSize);
    // The stream is closed before the rename, because bytes still in its buffer would otherwise be
    // missing from the file when readers can already find it.
    ASSERT_EQ(std::fclose(file->release()), 0);
    Result<void> replaced = folder->replace("result.json.new", "result.json");
    ASSERT_TRUE(replaced) << replaced.error().text;
  }
  // The flag lets the reader finish its loop, and joining it before torn is read makes sure that
  // its last round is counted.
  writing.store(false);
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(FolderRemoveFile, RemovesAFileOrALinkNeverAFolderOrATarget) {
  const struct {
    Standing standing;
    std::optional<std::string_view> reason;  // none: removed
  } cases[] = {
      {Standing::file, std::nullopt},
      {Standing::linkToFile, std::nullopt},
      {Standing::linkToFolder, std::nullopt},
      {Standing::danglingLink, std::nullopt},
      {Standing::fifo, std::nullopt},
      {Standing::nothing, "no such file or directory"},
      {Standing::folder, "is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(test::describe(c.standing));
    test::TempFolder temp;
    const fs::path path = temp.path() / "journal";
    test::place(c.standing, path);
    Walked<Folder> folder = openTemp(temp);
    ASSERT_TRUE(folder);

    Result<void> removed = test::returnsWithoutWaiting(
        path, [&] { return folder->removeFile("journal"); });
    if (!c.reason) {
      EXPECT_TRUE(removed) << removed.error().text;
      // exists() on the path alone follows links and would call a dangling link absent even if it
      // were still there.
      EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    } else {
      ASSERT_FALSE(removed);
      EXPECT_EQ(removed.error().text,
                "remove " + path.string() + ": " + std::string(*c.reason));
      // Among the failures listed here, only the absent name may count as missing, so a caller can
      // treat "nothing to remove" differently from a refusal.
      EXPECT_EQ(failedAsMissing(removed.error()),
                c.standing == Standing::nothing);
    }
    if (c.standing == Standing::linkToFile) {
      EXPECT_EQ(test::readFile(test::targetOf(path)), "target");
    }
    if (c.standing == Standing::folder) {
      EXPECT_EQ(test::readFile(path / "inside"), "inside");
    }
  }
}

// A write past the limit on the size of files fails, and flushToDisk says
// so, since the stream held the bytes until then.
TEST(FileFlushToDisk, FailsWithTheSystemsReason) {
  test::TempFolder temp;
  const fs::path path = temp.path() / "result.json.new";
  // The steps in the child report trouble through the returned text, so the comparison at the end
  // also shows which one went wrong.
  const test::ChildOutcome child = test::runInChild([&]() -> std::string {
    ignoreFileSizeSignal();
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return "getrlimit failed";
    // The limit lies below the 6000 bytes written later, so the text cannot reach the file in
    // full. Only the soft limit is changed.
    limit.rlim_cur = 4096;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed";
    Walked<Folder> folder = Folder::open(temp.path());
    if (!folder) return "no folder";
    Result<StdioFile> file = folder->createFile("result.json.new");
    if (!file) return file.error().text;
    const std::string text(6000, 'x');
    // The result of fwrite is not looked at, because the stream may accept bytes that the file
    // later refuses. The flush is what has to report it.
    std::fwrite(text.data(), 1, text.size(), file->get());
    Result<void> flushed = flushToDisk(file->get(), path);
    return flushed ? "flushed" : flushed.error().text;
  });
  EXPECT_TRUE(child.exited) << "signal " << child.endingSignal;
  EXPECT_EQ(child.text, "flush " + path.string() + ": file too large");
}

}  // namespace
}  // namespace jsonbatch::platform
