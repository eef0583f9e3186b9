// The journal's file: held open under a lock that goes with the file, in
// temporary folders each test creates.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/file_fixtures.h"
#include "platform/files.h"
#include "support/pipes.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

namespace jsonbatch::platform {
namespace {

namespace fs = std::filesystem;
using test::Standing;

// Looks with lstat, so a link would give its own mode and not its target's. The mask drops the
// file type and keeps the permission, set-id and sticky bits. A failed look gives 0, which equals
// none of the modes expected below, so it fails the comparison.
mode_t modeOf(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// The kind of failure of an open, or nothing when it succeeded.
std::optional<LockFailure::Kind> failureOf(
    const Result<LockedFile, LockFailure>& opened) {
  if (opened) return std::nullopt;
  return opened.error().kind;
}

// A name that leads nowhere is a successful answer here, EntryKind::missing. Nothing is returned
// only when the look itself failed, which then compares unequal to every kind.
std::optional<EntryKind> kindAt(const Folder& folder, const fs::path& name) {
  Result<EntryKind> kind = folder.kindOf(name);
  if (!kind) return std::nullopt;
  return *kind;
}

// A failed read comes back as text, so the comparison in the test fails and prints the reason.
std::string readAllOf(LockedFile& file) {
  Result<std::string> text = file.readAll();
  return text ? *text : "read failed: " + text.error().text;
}

// Takes one file through its whole life under a single lock, then opens it again by name. The
// inner block ends the first object before the second open, and the file's contents are checked
// both through the object and through the path.
TEST(LockedFile, AppendsReadsAndTruncatesAtItsEnd) {
  test::TempFolder temp;
  Walked<Folder> folder = Folder::open(temp.path());
  ASSERT_TRUE(folder);
  const fs::path path = temp.path() / "journal";
  {
    auto opened = LockedFile::open(*folder, "journal", LockedOpen::create);
    ASSERT_TRUE(opened) << opened.error().failure.text;
    LockedFile& file = *opened;
    EXPECT_EQ(file.path(), path);
    EXPECT_EQ(readAllOf(file), "");
    ASSERT_TRUE(file.append("one\n"));
    ASSERT_TRUE(file.append("two\n"));
    // Appending nothing succeeds and leaves the file as it was.
    ASSERT_TRUE(file.append(""));
    EXPECT_EQ(readAllOf(file), "one\ntwo\n");

    // The next append goes at the new end, with no gap where the cut part
    // was, and reading starts at the beginning whatever came last.
    ASSERT_TRUE(file.truncate(4));
    // The first line, "one\n", is exactly four bytes, so the cut falls on the line's end and
    // "two\n" goes whole.
    EXPECT_EQ(readAllOf(file), "one\n");
    ASSERT_TRUE(file.append("three\n"));
    EXPECT_EQ(readAllOf(file), "one\nthree\n");
    ASSERT_TRUE(file.truncate(0));
    ASSERT_TRUE(file.append("x"));
    ASSERT_TRUE(file.flushToDisk());
    // Read by path here, through a separate open, so the bytes are seen to be in the file itself.
    EXPECT_EQ(test::readFile(path), "x");

    ASSERT_TRUE(file.close());
    // Closing twice is allowed and succeeds again. Appending afterwards is a reported failure with
    // a text of its own, not one taken from the system.
    EXPECT_TRUE(file.close());
    Result<void> late = file.append("late");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text, "write to a closed file");
  }
  // An existing file is appended to after what it holds.
  auto again = LockedFile::open(*folder, "journal", LockedOpen::existing);
  ASSERT_TRUE(again) << again.error().failure.text;
  EXPECT_EQ(readAllOf(*again), "x");
  ASSERT_TRUE(again->append("y"));
  EXPECT_EQ(test::readFile(path), "xy");
}

TEST(LockedFile, ReadsAFileLargerThanOneRead) {
  test::TempFolder temp;
  Walked<Folder> folder = Folder::open(temp.path());
  ASSERT_TRUE(folder);
  std::string text;
  // Numbered lines up to at least 307200 bytes: a chunk lost, repeated or put out of order would
  // change the text, which a run of one repeated character might hide.
  for (int i = 0; text.size() < (300 << 10); ++i) {
    text += std::to_string(i) + '\n';
  }
  test::writeFile(temp.path() / "journal", text);
  auto opened = LockedFile::open(*folder, "journal", LockedOpen::existing);
  ASSERT_TRUE(opened) << opened.error().failure.text;
  EXPECT_EQ(readAllOf(*opened), text);
  // Reading the whole file must not disturb where the next append goes.
  ASSERT_TRUE(opened->append("end"));
  EXPECT_EQ(readAllOf(*opened), text + "end");
}

// The umask only takes bits away from 0600: 022 touches none of them, while 0277 takes the owner's
// write bit and leaves 0400. The open still succeeds then, since a new file's mode does not bind
// the open that creates it.
TEST(LockedFile, CreatesWithMode0600LessTheUmaskAndKeepsAnExistingMode) {
  const struct {
    mode_t umask;
    mode_t mode;
  } cases[] = {{0, 0600}, {022, 0600}, {0277, 0400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.umask);
    test::TempFolder temp;
    Walked<Folder> folder = Folder::open(temp.path());
    ASSERT_TRUE(folder);
    // The umask belongs to the whole process. It is set after the folder is made and put back
    // before any assertion can leave the test, so it touches nothing but the journal.
    const mode_t previous = ::umask(c.umask);
    auto opened = LockedFile::open(*folder, "journal", LockedOpen::create);
    ::umask(previous);
    ASSERT_TRUE(opened) << opened.error().failure.text;
    EXPECT_EQ(modeOf(temp.path() / "journal"), c.mode);
  }
  test::TempFolder temp;
  test::writeFile(temp.path() / "journal", "kept");
  fs::permissions(temp.path() / "journal", static_cast<fs::perms>(0644));
  Walked<Folder> folder = Folder::open(temp.path());
  ASSERT_TRUE(folder);
  // Asked to create, an open of an existing file neither empties it nor changes its mode: the text
  // stays, and so does 0644.
  auto opened = LockedFile::open(*folder, "journal", LockedOpen::create);
  ASSERT_TRUE(opened) << opened.error().failure.text;
  EXPECT_EQ(readAllOf(*opened), "kept");
  EXPECT_EQ(modeOf(temp.path() / "journal"), 0644u);
}

TEST(LockedFile, OpensOnlyARegularFileAndNeverThroughALink) {
  // Only the absent file counts as Kind::missing, which a caller can tell from the refusals of
  // something that does stand at the name. The links are refused even when asked to create, so a
  // dangling one does not get its target made.
  const struct {
    Standing standing;
    LockedOpen how;
    LockFailure::Kind kind;
    std::string_view reason;
  } cases[] = {
      {Standing::nothing, LockedOpen::existing, LockFailure::Kind::missing,
       "open PATH: no such file or directory"},
      {Standing::linkToFile, LockedOpen::existing, LockFailure::Kind::other,
       "open PATH: too many levels of symbolic links"},
      {Standing::linkToFile, LockedOpen::create, LockFailure::Kind::other,
       "open PATH: too many levels of symbolic links"},
      {Standing::danglingLink, LockedOpen::create, LockFailure::Kind::other,
       "open PATH: too many levels of symbolic links"},
      {Standing::folder, LockedOpen::create, LockFailure::Kind::other,
       "open PATH: is a directory"},
      {Standing::fifo, LockedOpen::create, LockFailure::Kind::other,
       "open PATH: not a regular file"},
      {Standing::fifo, LockedOpen::existing, LockFailure::Kind::other,
       "open PATH: not a regular file"},
      {Standing::socket, LockedOpen::create, LockFailure::Kind::other,
       "open PATH: no such device or address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(test::describe(c.standing)) +
                 (c.how == LockedOpen::create ? ", created" : ""));
    test::TempFolder temp;
    const fs::path path = temp.path() / "journal";
    test::place(c.standing, path);
    // Taken before the open, to show afterwards that a refused open left the same type of entry at
    // the name.
    const fs::file_status before = fs::symlink_status(path);
    Walked<Folder> folder = Folder::open(temp.path());
    ASSERT_TRUE(folder);

    // Opening a FIFO can block until its other end is opened, so this call goes through a helper
    // that guards against waiting.
    auto opened = test::returnsWithoutWaiting(
        path, [&] { return LockedFile::open(*folder, "journal", c.how); });
    ASSERT_EQ(failureOf(opened), c.kind);
    std::string reason(c.reason);
    // The temporary folder differs from case to case, so the table writes PATH, four characters,
    // where the real path goes.
    reason.replace(reason.find("PATH"), 4, path.string());
    EXPECT_EQ(opened.error().failure.text, reason);
    EXPECT_EQ(fs::symlink_status(path).type(), before.type());
    if (c.standing == Standing::linkToFile) {
      EXPECT_EQ(test::readFile(test::targetOf(path)), "target");
    }
    // An open that followed the link while creating would have made this target.
    if (c.standing == Standing::danglingLink) {
      EXPECT_FALSE(fs::exists(test::targetOf(path)));
    }
  }
}

// flock's lock belongs to the open file, so a second open in this process
// stands for another run.
TEST(LockedFile, ASecondOpenIsBusyUntilTheFirstGoes) {
  test::TempFolder temp;
  Walked<Folder> folder = Folder::open(temp.path());
  ASSERT_TRUE(folder);
  const std::string busy =
      "lock " + (temp.path() / "journal").string() + ": already locked";
  auto first = LockedFile::open(*folder, "journal", LockedOpen::create);
  ASSERT_TRUE(first) << first.error().failure.text;

  // Neither way of opening gets past a held lock, and both fail at once with the same text.
  for (const LockedOpen how : {LockedOpen::create, LockedOpen::existing}) {
    auto second = LockedFile::open(*folder, "journal", how);
    ASSERT_EQ(failureOf(second), LockFailure::Kind::busy);
    EXPECT_EQ(second.error().failure.text, busy);
  }
  // Moved, the file keeps its lock; the moved-from object has nothing to
  // release.
  std::optional<LockedFile> moved(std::move(*first));
  // The lock is still held by the object moved to, although the one it was opened as has given it
  // up.
  EXPECT_EQ(failureOf(LockedFile::open(*folder, "journal", LockedOpen::create)),
            LockFailure::Kind::busy);
  ASSERT_TRUE(moved->close());
  auto afterClose = LockedFile::open(*folder, "journal", LockedOpen::existing);
  ASSERT_TRUE(afterClose) << afterClose.error().failure.text;
  EXPECT_EQ(failureOf(LockedFile::open(*folder, "journal", LockedOpen::create)),
            LockFailure::Kind::busy);

  // Assigning another file over it closes the first.
  test::writeFile(temp.path() / "other", "");
  auto other = LockedFile::open(*folder, "other", LockedOpen::existing);
  ASSERT_TRUE(other);
  *afterClose = std::move(*other);
  // Nothing returned means the open succeeded. The file it opened is a temporary, gone at the end
  // of the statement, so its lock does not stand in the way of the open that follows.
  EXPECT_EQ(failureOf(LockedFile::open(*folder, "journal", LockedOpen::create)),
            std::nullopt);
  afterClose = LockedFile::open(*folder, "journal", LockedOpen::create);
  ASSERT_TRUE(afterClose);
  { auto gone = std::move(*afterClose); }
  // The file was moved into an object whose block has ended, which released the lock even though
  // the moved-from one is still in scope.
  EXPECT_EQ(failureOf(LockedFile::open(*folder, "journal", LockedOpen::create)),
            std::nullopt);
}

// A run killed outright leaves no lock behind: the next run takes it, and
// finds what the killed one appended.
TEST(LockedFile, TheLockGoesWithAProcessKilledOutright) {
  test::TempFolder temp;
  Walked<Folder> folder = Folder::open(temp.path());
  ASSERT_TRUE(folder);
  int readEnd = -1;
  int writeEnd = -1;
  // The pipe carries one byte from the child, sent once it holds the lock and has appended, so the
  // parent does not try the lock too early.
  ASSERT_TRUE(test::openPipe(readEnd, writeEnd));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Ends by itself should the test never kill it.
    ::alarm(30);
    // The child opens the file itself after the fork. Inherited from the parent, the open file and
    // its lock would be shared, and would outlive the child. It leaves by _exit, which runs none
    // of the destructors or exit handlers copied from the parent.
    auto held = LockedFile::open(*folder, "journal", LockedOpen::create);
    if (!held || !held->append("before the kill\n")) ::_exit(2);
    const char ready = 'r';
    if (::write(writeEnd, &ready, 1) != 1) ::_exit(3);
    for (;;) ::pause();
  }
  // With the parent's copy closed, a child that dies early leaves the pipe without a writer. The
  // read then returns 0 at once instead of the poll waiting out its ten seconds.
  test::closeFd(writeEnd);
  pollfd ready{readEnd, POLLIN, 0};
  char byte = 0;
  const bool signalled =
      ::poll(&ready, 1, 10000) == 1 && ::read(readEnd, &byte, 1) == 1;
  test::closeFd(readEnd);
  // Not an ASSERT: the child still has to be killed and waited for below, whatever happened.
  EXPECT_TRUE(signalled) << "the child never held the lock";
  if (signalled) {
    EXPECT_EQ(
        failureOf(LockedFile::open(*folder, "journal", LockedOpen::existing)),
        LockFailure::Kind::busy);
  }
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  // Waiting makes sure the child has ended and its files are closed before the lock is tried
  // again.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child that left by _exit(2) or _exit(3), or was ended by its alarm, fails here.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  auto next = LockedFile::open(*folder, "journal", LockedOpen::existing);
  ASSERT_TRUE(next) << next.error().failure.text;
  EXPECT_EQ(readAllOf(*next), "before the kill\n");
}

// The lock is on the open file and not on its name, so it moves along with the rename and leaves
// the old name unlocked.
TEST(LockedFile, RenamedAsideItStaysOpenAndLocked) {
  test::TempFolder temp;
  Walked<Folder> folder = Folder::open(temp.path());
  ASSERT_TRUE(folder);
  test::writeFile(temp.path() / "journal.1", "an older journal set aside");
  auto opened = LockedFile::open(*folder, "journal", LockedOpen::create);
  ASSERT_TRUE(opened) << opened.error().failure.text;
  LockedFile& file = *opened;
  ASSERT_TRUE(file.append("a"));

  // An older file already stands at the new name. The rename replaces it, as the "ab" read from
  // there below shows.
  Result<void> renamed = file.renameTo(*folder, "journal.1");
  ASSERT_TRUE(renamed) << renamed.error().text;
  EXPECT_EQ(file.path(), temp.path() / "journal.1");
  EXPECT_EQ(kindAt(*folder, "journal"), EntryKind::missing);
  EXPECT_EQ(readAllOf(file), "a");
  ASSERT_TRUE(file.append("b"));
  EXPECT_EQ(test::readFile(temp.path() / "journal.1"), "ab");
  EXPECT_EQ(
      failureOf(LockedFile::open(*folder, "journal.1", LockedOpen::existing)),
      LockFailure::Kind::busy);
  // The old name is free for a journal of its own.
  auto fresh = LockedFile::open(*folder, "journal", LockedOpen::create);
  ASSERT_TRUE(fresh) << fresh.error().failure.text;
  EXPECT_EQ(readAllOf(*fresh), "");
}

// What was put at the file's name since it was opened is never moved.
TEST(LockedFile, RenameRefusesANameGivenToAnotherFileSince) {
  test::TempFolder temp;
  Walked<Folder> folder = Folder::open(temp.path());
  ASSERT_TRUE(folder);
  auto opened = LockedFile::open(*folder, "journal", LockedOpen::create);
  ASSERT_TRUE(opened) << opened.error().failure.text;
  // Renamed behind the object's back, the open file now stands at "moved", while its remembered
  // path leads to a different file.
  fs::rename(temp.path() / "journal", temp.path() / "moved");
  test::writeFile(temp.path() / "journal", "another file");

  Result<void> renamed = opened->renameTo(*folder, "journal.1");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().text,
            "rename " + (temp.path() / "journal").string() + " to " +
                (temp.path() / "journal.1").string() +
                ": the name leads to another file now");
  // Both names are as they were: the stranger was not moved, and nothing was made at the new name.
  EXPECT_EQ(test::readFile(temp.path() / "journal"), "another file");
  EXPECT_FALSE(fs::exists(temp.path() / "journal.1"));
}

// The run ends by removing its journal while the file is still open.
TEST(LockedFile, ItsNameCanBeRemovedWhileItIsHeld) {
  test::TempFolder temp;
  Walked<Folder> folder = Folder::open(temp.path());
  ASSERT_TRUE(folder);
  auto held = LockedFile::open(*folder, "journal", LockedOpen::create);
  ASSERT_TRUE(held) << held.error().failure.text;
  ASSERT_TRUE(held->append("entry"));
  Result<void> removed = folder->removeFile("journal");
  ASSERT_TRUE(removed) << removed.error().text;
  EXPECT_EQ(kindAt(*folder, "journal"), EntryKind::missing);
  // An unlinked file lives on while it is open, so its contents can still be read.
  EXPECT_EQ(readAllOf(*held), "entry");
  // This creates a new, empty file with a lock of its own, so it is not busy although the removed
  // one is still held.
  auto next = LockedFile::open(*folder, "journal", LockedOpen::create);
  ASSERT_TRUE(next) << next.error().failure.text;
  EXPECT_EQ(readAllOf(*next), "");
}

// Past the limit on the size of files a write is cut short, then refused;
// the process lives on to say so, and the torn piece is cut off again.
// Without ignoreFileSizeSignal, SIGXFSZ would end it instead.
TEST(LockedFile, AnAppendPastAFileSizeLimitFailsAndLeavesNoTornPiece) {
  for (const bool ignored : {true, false}) {
    SCOPED_TRACE(ignored ? "SIGXFSZ ignored" : "SIGXFSZ as it is");
    test::TempFolder temp;
    const fs::path path = temp.path() / "journal";
    // The size limit and the handling of SIGXFSZ hold for a whole process, so they are changed in
    // a child and the test process keeps its own.
    const test::ChildOutcome child = test::runInChild([&]() -> std::string {
      if (ignored) ignoreFileSizeSignal();
      rlimit limit{};
      if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return "getrlimit failed";
      // Of the 4096 bytes the first append takes 3000, which leaves 1096. The second can write
      // only that many of its 3000 before it is refused, and cutting them off brings the file back
      // to 3000.
      limit.rlim_cur = 4096;
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed";
      Walked<Folder> folder = Folder::open(temp.path());
      if (!folder) return "no folder";
      auto file = LockedFile::open(*folder, "journal", LockedOpen::create);
      if (!file) return file.error().failure.text;
      if (!file->append(std::string(3000, 'a'))) return "first append failed";
      Result<void> appended = file->append(std::string(3000, 'b'));
      if (appended) return "appended past the limit";
      // Fits exactly, 3000 + 1096 = 4096, and only if the torn piece is gone. Otherwise the file
      // would already be at its limit and the text would end in "; no room left".
      Result<void> atTheLimit = file->append(std::string(1096, 'c'));
      return appended.error().text + (atTheLimit ? "" : "; no room left");
    });
    // With the signal left at its default, the second append ends the child, so there is no text
    // to compare.
    if (!ignored) {
      EXPECT_EQ(child.endingSignal, SIGXFSZ);
      continue;
    }
    EXPECT_TRUE(child.exited) << "signal " << child.endingSignal;
    EXPECT_EQ(child.text,
              "write " + path.string() +
                  ": file too large (only 1096 of 3000 bytes written, cut off "
                  "again)");
    EXPECT_EQ(test::readFile(path),
              std::string(3000, 'a') + std::string(1096, 'c'));
  }
}

// The journal's writer appends on one thread while another puts what is
// written on the disk.
TEST(LockedFile, AppendsAndFlushesOnTwoThreadsAtOnce) {
  test::TempFolder temp;
  Walked<Folder> folder = Folder::open(temp.path());
  ASSERT_TRUE(folder);
  auto opened = LockedFile::open(*folder, "journal", LockedOpen::create);
  ASSERT_TRUE(opened) << opened.error().failure.text;
  LockedFile& file = *opened;
  std::atomic<bool> appending{true};
  std::atomic<int> flushFailures{0};
  // Flushes over and over until the flag is cleared, so that flushes and appends overlap. Failures
  // are counted in an atomic and judged after the join.
  std::thread flusher([&] {
    while (appending.load()) {
      if (!file.flushToDisk()) flushFailures.fetch_add(1);
    }
  });
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    const std::string entry = "entry " + std::to_string(i) + "\n";
    expected += entry;
    // Breaks out instead of asserting: a return from here would destroy the thread while it is
    // still joinable, which ends the process.
    if (!file.append(entry)) {
      ADD_FAILURE() << "append " << i;
      break;
    }
  }
  // Must come before the join, since the flusher's loop ends only on this flag.
  appending.store(false);
  flusher.join();
  EXPECT_EQ(flushFailures.load(), 0);
  // Entries must be whole and in order, whatever flushes ran between them.
  EXPECT_EQ(readAllOf(file), expected);
}

}  // namespace
}  // namespace jsonbatch::platform
