/*
 * Puts chosen kinds of entries at a name and keeps tests from waiting forever on the code that
 * handles them. place and targetOf share one naming rule, so a test can find what a link leads to.
 * runInChild forks, lets the child send its text through a pipe, reads that pipe to its end and
 * only then collects the child's status.
 */
#include "platform/file_fixtures.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "support/pipes.h"
#include "support/text_files.h"

namespace jsonbatch::platform {

// GoogleTest finds PrintTo through the namespace of its argument, so these overloads have to stand
// beside the enums.
void PrintTo(EntryKind kind, std::ostream* out) {
  switch (kind) {
    case EntryKind::missing:
      *out << "missing";
      return;
    case EntryKind::regularFile:
      *out << "regularFile";
      return;
    case EntryKind::folder:
      *out << "folder";
      return;
    case EntryKind::link:
      *out << "link";
      return;
    case EntryKind::other:
      *out << "other";
      return;
  }
}

void PrintTo(LockFailure::Kind kind, std::ostream* out) {
  switch (kind) {
    case LockFailure::Kind::busy:
      *out << "busy";
      return;
    case LockFailure::Kind::missing:
      *out << "missing";
      return;
    case LockFailure::Kind::other:
      *out << "other";
      return;
  }
}

}  // namespace jsonbatch::platform

namespace jsonbatch::test {

namespace fs = std::filesystem;

fs::path targetOf(const fs::path& path) {
  fs::path target = path;
  // += extends the last name without adding a separator: "entry" becomes "entry.target", in the
  // same folder.
  target += ".target";
  return target;
}

void place(Standing what, const fs::path& path) {
  switch (what) {
    case Standing::nothing:
      return;
    case Standing::file:
      writeFile(path, "old");
      return;
    case Standing::folder:
      fs::create_directories(path);
      writeFile(path / "inside", "inside");
      return;
    case Standing::linkToFile:
      writeFile(targetOf(path), "target");
      // The link holds the bare name of its target, which the system resolves from the folder the
      // link stands in.
      fs::create_symlink(targetOf(path).filename(), path);
      return;
    case Standing::linkToFolder:
      fs::create_directories(targetOf(path));
      fs::create_directory_symlink(targetOf(path).filename(), path);
      return;
    case Standing::danglingLink:
      fs::create_symlink(targetOf(path).filename(), path);
      return;
    case Standing::fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
      return;
    case Standing::socket: {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      // The path must be shorter than sun_path, so that one of the zero bytes from address{}
      // remains behind it as its end.
      ASSERT_LT(path.native().size(), sizeof address.sun_path) << path;
      std::memcpy(address.sun_path, path.c_str(), path.native().size());
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      // bind creates the name, and the name outlives the socket. The result is checked only after
      // the descriptor is closed, so a failed check does not leave it open.
      const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address),
                               sizeof address);
      ::close(fd);
      ASSERT_EQ(bound, 0) << path;
      return;
    }
  }
}

const char* describe(Standing what) {
  switch (what) {
    case Standing::nothing:
      return "nothing";
    case Standing::file:
      return "a file";
    case Standing::folder:
      return "a folder";
    case Standing::linkToFile:
      return "a link to a file";
    case Standing::linkToFolder:
      return "a link to a folder";
    case Standing::danglingLink:
      return "a dangling link";
    case Standing::fifo:
      return "a FIFO";
    case Standing::socket:
      return "a socket";
  }
  return "?";
}

void releaseFifo(const std::filesystem::path& fifo) {
  const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  // Keeps both ends open long enough for a thread stuck in its open to wake up and go on.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::close(fd);
}

ChildOutcome runInChild(const std::function<std::string()>& body,
                        std::chrono::seconds limit) {
  ChildOutcome outcome;
  int readEnd = -1;
  int writeEnd = -1;
  if (!openPipe(readEnd, writeEnd)) {
    ADD_FAILURE() << "no pipe to the child";
    return outcome;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "cannot fork";
    closeFd(readEnd);
    closeFd(writeEnd);
    return outcome;
  }
  if (pid == 0) {
    closeFd(readEnd);
    ::alarm(static_cast<unsigned>(limit.count()));
    // The alarm set above runs while the body does, and the child leaves through _exit, so it
    // never goes on with the parent's tests. Status 3 means that the text could not be passed on.
    const std::string text = body();
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t written =
          ::write(writeEnd, text.data() + done, text.size() - done);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) ::_exit(3);
      done += static_cast<std::size_t>(written);
    }
    ::_exit(0);
  }
  // While the parent held a write end itself, its read would never meet the end of the pipe.
  closeFd(writeEnd);
  std::array<char, 4096> buffer{};
  // Reading comes before waiting: a child whose text is larger than the pipe's buffer is stuck in
  // write until somebody reads.
  for (;;) {
    const ssize_t got = ::read(readEnd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    outcome.text.append(buffer.data(), static_cast<std::size_t>(got));
  }
  closeFd(readEnd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Status 3 gives exited false and endingSignal 0, while a child stopped by its alarm gives
  // exited false and SIGALRM.
  outcome.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  outcome.endingSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return outcome;
}

}  // namespace jsonbatch::test
