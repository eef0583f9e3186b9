#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "platform/files.h"

namespace jsonbatch::platform {

namespace {

int closeDescriptor(int fd) {
  // Linux releases the descriptor even when close is interrupted, so a
  // retry could close a descriptor another thread has just been given.
  return ::close(fd);
}

Failure notRegular(const std::filesystem::path& path) {
  return fail(fmt::format("open {}: not a regular file", path.string()));
}

// Opens `name` in the folder `folderFd` (AT_FDCWD: a path) with `flags` for
// a file the program reads or appends to, refusing what is neither a
// regular file nor a folder without waiting for it: O_NONBLOCK keeps the
// open of a FIFO from waiting for its other end (one for writing fails at
// once when there is none) and of a device from waiting for it, O_NOCTTY a
// terminal from becoming the process's; O_NONBLOCK goes again once the file
// is known to be regular. A folder is left to fail as it always did, in the
// system's words. The descriptor, or "open PATH: reason", PATH being `path`.
Result<int> openRegular(int folderFd, const char* name, int flags, mode_t mode,
                        const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::openat(folderFd, name, flags | O_NONBLOCK | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  struct stat status {};
  if (fd < 0) {
    const int error = errno;
    // A FIFO that nobody reads, or a socket, refuses the open itself.
    const int follow = (flags & O_NOFOLLOW) != 0 ? AT_SYMLINK_NOFOLLOW : 0;
    if (error == ENXIO && ::fstatat(folderFd, name, &status, follow) == 0 &&
        !S_ISREG(status.st_mode)) {
      return notRegular(path);
    }
    return fileFailure("open", path, error);
  }
  if (::fstat(fd, &status) != 0) {
    const int error = errno;
    closeDescriptor(fd);
    return fileFailure("open", path, error);
  }
  if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
    closeDescriptor(fd);
    return notRegular(path);
  }
  const int statusFlags = ::fcntl(fd, F_GETFL);
  if (statusFlags < 0 || ::fcntl(fd, F_SETFL, statusFlags & ~O_NONBLOCK) != 0) {
    const int error = errno;
    closeDescriptor(fd);
    return fileFailure("open", path, error);
  }
  return fd;
}

}  // namespace

Result<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  Result<int> fd =
      openRegular(AT_FDCWD, path.c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644, path);
  if (!fd) return fd.error();
  return AppendFile(*fd, path);
}

AppendFile::~AppendFile() { release(); }

void AppendFile::release() noexcept {
  if (handle_ != kNoHandle) closeDescriptor(static_cast<int>(handle_));
  handle_ = kNoHandle;
}

Result<void> AppendFile::close() {
  if (handle_ == kNoHandle) return {};
  const int fd = static_cast<int>(std::exchange(handle_, kNoHandle));
  if (closeDescriptor(fd) != 0) return fileFailure("close", path_, errno);
  return {};
}

Result<void> AppendFile::append(std::string_view text) {
  if (handle_ == kNoHandle) return fail("write to a closed file");
  // One call for the whole text: with O_APPEND the kernel places it at the
  // end as a unit. A short write (a full disk) is reported, not retried,
  // since a retry would split the entry.
  ssize_t written;
  do {
    written = ::write(static_cast<int>(handle_), text.data(), text.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) return fileFailure("write", path_, errno);
  if (static_cast<std::size_t>(written) != text.size()) {
    return fail(fmt::format("write {}: only {} of {} bytes written",
                            path_.string(), written, text.size()));
  }
  return {};
}

Result<void> truncateExisting(const std::filesystem::path& path) {
  Result<int> opened =
      openRegular(AT_FDCWD, path.c_str(), O_WRONLY | O_CLOEXEC, 0, path);
  if (!opened) return opened.error();
  const int fd = *opened;
  if (::ftruncate(fd, 0) != 0) {
    const int error = errno;
    closeDescriptor(fd);
    return fileFailure("truncate", path, error);
  }
  if (closeDescriptor(fd) != 0) return fileFailure("close", path, errno);
  return {};
}

std::optional<std::filesystem::path> resolveLinks(
    const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path resolved =
      std::filesystem::weakly_canonical(path, error);
  if (error) return std::nullopt;
  return resolved;
}

namespace {

// The first failure of a removal; later ones are dropped.
struct RemovalFailures {
  std::optional<Failure> first;
  void note(std::string_view operation, const std::filesystem::path& path,
            int error) {
    if (!first) first = fileFailure(operation, path, error);
  }
};

bool isFolderEntry(int folderFd, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat status {};
  return ::fstatat(folderFd, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(status.st_mode);
}

int openFolderAt(int parentFd, const char* name, bool followLink) {
  const int flags =
      O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
  int fd;
  do {
    fd = ::openat(parentFd, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

WalkFailure walkFailure(Blocked blocked, int error) {
  return WalkFailure{blocked, errnoText(error)};
}

// Why `name` in the folder `parentFd` could not be opened as a folder. The
// open itself decided; what stands there is looked at only to word it.
WalkFailure blockedAt(int parentFd, const char* name, bool followLink,
                      int openError) {
  switch (openError) {
    case ENOENT:
      return walkFailure(Blocked::missing, ENOENT);
    case ELOOP:
      return walkFailure(Blocked::link, ELOOP);
    case ENOTDIR: {
      if (followLink) return walkFailure(Blocked::notAFolder, ENOTDIR);
      // O_DIRECTORY meets a link that it may not follow before O_NOFOLLOW
      // does, and says "not a directory" for it. A folder standing there
      // now was swapped in after the open found a link.
      struct stat status {};
      if (::fstatat(parentFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        return walkFailure(
            error == ENOENT ? Blocked::missing : Blocked::refused, error);
      }
      if (S_ISLNK(status.st_mode) || S_ISDIR(status.st_mode)) {
        return walkFailure(Blocked::link, ELOOP);
      }
      return walkFailure(Blocked::notAFolder, ENOTDIR);
    }
    default:
      return walkFailure(Blocked::refused, openError);
  }
}

// Empties the open folder `folderFd` (named `path` in failure texts) and
// closes it. Every step works on descriptors opened with O_NOFOLLOW, so a
// folder swapped for a symbolic link meanwhile is never entered.
void removeContents(int folderFd, const std::filesystem::path& path,
                    RemovalFailures& failures) {
  DIR* folder = ::fdopendir(folderFd);
  if (folder == nullptr) {
    failures.note("open", path, errno);
    closeDescriptor(folderFd);
    return;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(folder);
    if (entry == nullptr) {
      if (errno != 0) failures.note("read", path, errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::filesystem::path entryPath = path / entry->d_name;
    if (isFolderEntry(::dirfd(folder), *entry)) {
      const int childFd =
          openFolderAt(::dirfd(folder), entry->d_name, /*followLink=*/false);
      if (childFd < 0) {
        failures.note("open", entryPath, errno);
        continue;
      }
      removeContents(childFd, entryPath, failures);
      if (::unlinkat(::dirfd(folder), entry->d_name, AT_REMOVEDIR) != 0) {
        failures.note("remove", entryPath, errno);
      }
      continue;
    }
    if (::unlinkat(::dirfd(folder), entry->d_name, 0) != 0) {
      failures.note("remove", entryPath, errno);
    }
  }
  ::closedir(folder);
}

}  // namespace

std::optional<std::uintmax_t> regularFileSize(std::FILE* file) {
  struct stat status {};
  if (::fstat(::fileno(file), &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  return static_cast<std::uintmax_t>(status.st_size);
}

Walked<Folder> Folder::open(const std::filesystem::path& path) {
  const int fd = openFolderAt(AT_FDCWD, path.c_str(), /*followLink=*/true);
  if (fd < 0) return blockedAt(AT_FDCWD, path.c_str(), true, errno);
  return Folder(fd, path);
}

Folder::~Folder() { release(); }

void Folder::release() noexcept {
  if (handle_ != kNoHandle) closeDescriptor(static_cast<int>(handle_));
  handle_ = kNoHandle;
}

Walked<Folder> Folder::openBeneath(const std::filesystem::path& relative,
                                   LastName last) const {
  // The walk starts from a descriptor of its own, so that every step can
  // replace the one before it alike.
  Folder current(::fcntl(static_cast<int>(handle_), F_DUPFD_CLOEXEC, 0), path_);
  if (current.handle_ == kNoHandle) {
    return walkFailure(Blocked::refused, errno);
  }
  std::filesystem::path names;
  for (const std::filesystem::path& name : relative) {
    if (name.empty() || name == ".") continue;
    names /= name;
  }
  std::filesystem::path reached = path_;
  for (auto name = names.begin(); name != names.end(); ++name) {
    if (*name == "..") return walkFailure(Blocked::refused, EINVAL);
    const bool followLink =
        last == LastName::folderOrLink && std::next(name) == names.end();
    const int fd = openFolderAt(static_cast<int>(current.handle_),
                                name->c_str(), followLink);
    if (fd < 0) {
      return blockedAt(static_cast<int>(current.handle_), name->c_str(),
                       followLink, errno);
    }
    reached /= *name;
    current = Folder(fd, reached);
  }
  return current;
}

namespace {

int openAt(int folderFd, const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(folderFd, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The stream that owns `fd` from here on, closed on the way out when it
// cannot be had; `step` and `path` word the failure.
Result<StdioFile> streamOf(int fd, const char* mode, std::string_view step,
                           const std::filesystem::path& path) {
  StdioFile file(::fdopen(fd, mode));
  if (!file) {
    const int error = errno;
    closeDescriptor(fd);
    return fileFailure(step, path, error);
  }
  return file;
}

EntryKind kindOfMode(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::regularFile;
  if (S_ISDIR(mode)) return EntryKind::folder;
  if (S_ISLNK(mode)) return EntryKind::link;
  return EntryKind::other;
}

Failure renameFailure(const std::filesystem::path& from,
                      const std::filesystem::path& to, std::string_view why) {
  return fail(
      fmt::format("rename {} to {}: {}", from.string(), to.string(), why));
}

int syncData(int fd) {
  int synced;
  do {
    synced = ::fdatasync(fd);
  } while (synced != 0 && errno == EINTR);
  return synced;
}

}  // namespace

Result<StdioFile> Folder::openFile(const std::filesystem::path& name,
                                   FileUse use) const {
  const std::filesystem::path path = path_ / name;
  const bool write = use == FileUse::writeInPlace;
  const int flags = write
                        ? O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC
                        : O_RDONLY | O_CLOEXEC;
  Result<int> fd =
      openRegular(static_cast<int>(handle_), name.c_str(), flags, 0777, path);
  if (!fd) return fd.error();
  return streamOf(*fd, write ? "wb" : "rb", "open", path);
}

Result<EntryKind> Folder::kindOf(const std::filesystem::path& name) const {
  struct stat status {};
  if (::fstatat(static_cast<int>(handle_), name.c_str(), &status,
                AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return EntryKind::missing;
    return fileFailure("stat", path_ / name, errno);
  }
  return kindOfMode(status.st_mode);
}

Result<StdioFile> Folder::createFile(const std::filesystem::path& name) const {
  const std::filesystem::path path = path_ / name;
  const int folderFd = static_cast<int>(handle_);
  // One more try after a leftover is removed: a file that stands at the
  // name again by then was put there since, and is not ours to remove.
  for (bool removed = false;; removed = true) {
    // O_EXCL creates the file or fails, and never follows a link at the
    // name; mode 0777 leaves the bits to the umask alone.
    const int fd =
        openAt(folderFd, name.c_str(),
               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0777);
    if (fd >= 0) return streamOf(fd, "wb", "create", path);
    if (errno != EEXIST || removed) return fileFailure("create", path, errno);
    Result<EntryKind> kind = kindOf(name);
    if (!kind) return kind.error();
    switch (*kind) {
      case EntryKind::missing:
        continue;
      case EntryKind::regularFile:
        break;
      case EntryKind::link:
        return fileFailure("create", path, ELOOP);
      case EntryKind::folder:
        return fileFailure("create", path, EISDIR);
      case EntryKind::other:
        return fileFailure("create", path, EEXIST);
    }
    // Should the name have been given to something else since it was
    // looked at, unlinkat removes that name alone: it follows no link and
    // removes no folder.
    if (::unlinkat(folderFd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return fileFailure("remove", path, errno);
    }
  }
}

Result<void> Folder::replace(const std::filesystem::path& from,
                             const std::filesystem::path& to) const {
  const int folderFd = static_cast<int>(handle_);
  if (::renameat(folderFd, from.c_str(), folderFd, to.c_str()) != 0) {
    return renameFailure(path_ / from, path_ / to, errnoText(errno));
  }
  return {};
}

Result<void> Folder::flushEntries() const {
  if (::fsync(static_cast<int>(handle_)) != 0) {
    return fileFailure("flush", path_, errno);
  }
  return {};
}

Result<void> Folder::removeFile(const std::filesystem::path& name) const {
  if (::unlinkat(static_cast<int>(handle_), name.c_str(), 0) != 0) {
    return fileFailure("remove", path_ / name, errno);
  }
  return {};
}

Result<void> flushToDisk(std::FILE* file, const std::filesystem::path& path) {
  if (std::fflush(file) != 0) return fileFailure("flush", path, errno);
  if (syncData(::fileno(file)) != 0) return fileFailure("flush", path, errno);
  return {};
}

Result<LockedFile, LockFailure> LockedFile::open(
    const Folder& folder, const std::filesystem::path& name, LockedOpen how) {
  const std::filesystem::path path = folder.path() / name;
  auto failure = [&path](LockFailure::Kind kind, std::string_view step,
                         int error) {
    return LockFailure{kind, fileFailure(step, path, error)};
  };
  // O_NONBLOCK keeps the open of a FIFO from waiting for its other end, and
  // O_NOCTTY a terminal from becoming the process's; O_APPEND puts every
  // write at the end, wherever truncate left it.
  const int flags = O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY |
                    O_NONBLOCK | (how == LockedOpen::create ? O_CREAT : 0);
  const int fd =
      openAt(static_cast<int>(folder.handle_), name.c_str(), flags, 0600);
  if (fd < 0) {
    const int error = errno;
    return failure(
        error == ENOENT ? LockFailure::Kind::missing : LockFailure::Kind::other,
        "open", error);
  }
  // Owns the descriptor from here on, and closes it on every way out.
  LockedFile file(fd, name, path, 0);
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    return failure(LockFailure::Kind::other, "open", errno);
  }
  if (!S_ISREG(status.st_mode)) {
    return LockFailure{
        LockFailure::Kind::other,
        fail(fmt::format("open {}: not a regular file", path.string()))};
  }
  const int statusFlags = ::fcntl(fd, F_GETFL);
  if (statusFlags < 0 || ::fcntl(fd, F_SETFL, statusFlags & ~O_NONBLOCK) != 0) {
    return failure(LockFailure::Kind::other, "open", errno);
  }
  // flock's lock belongs to the open file description: it is released when
  // the last descriptor of it closes, by the kernel for a process that ended
  // however it ended, and a second open of the same file, in this process
  // or another, is refused it.
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (errno == EWOULDBLOCK) {
      return LockFailure{
          LockFailure::Kind::busy,
          fail(fmt::format("lock {}: already locked", path.string()))};
    }
    return failure(LockFailure::Kind::other, "lock", errno);
  }
  file.end_ = static_cast<std::uint64_t>(status.st_size);
  return file;
}

LockedFile::~LockedFile() { release(); }

void LockedFile::release() noexcept {
  if (handle_ != kNoHandle) closeDescriptor(static_cast<int>(handle_));
  handle_ = kNoHandle;
}

Result<void> LockedFile::close() {
  if (handle_ == kNoHandle) return {};
  const int fd = static_cast<int>(std::exchange(handle_, kNoHandle));
  if (closeDescriptor(fd) != 0) return fileFailure("close", path_, errno);
  return {};
}

Result<std::string> LockedFile::readAll() {
  if (handle_ == kNoHandle) return fail("read from a closed file");
  const int fd = static_cast<int>(handle_);
  constexpr std::size_t kChunk = std::size_t{64} << 10;
  std::string text;
  std::size_t size = 0;
  try {
    if (struct stat status{}; ::fstat(fd, &status) == 0) {
      // A byte over the size, so that the end shows on the first read.
      text.resize(static_cast<std::size_t>(status.st_size) + 1);
    }
    for (;;) {
      if (text.size() == size) text.resize(std::max(size * 2, size + kChunk));
      const ssize_t got = ::pread(fd, text.data() + size, text.size() - size,
                                  static_cast<off_t>(size));
      if (got < 0) {
        if (errno == EINTR) continue;
        return fileFailure("read", path_, errno);
      }
      if (got == 0) break;
      size += static_cast<std::size_t>(got);
    }
  } catch (const std::bad_alloc&) {
    return fail(fmt::format("read {}: out of memory", path_.string()));
  } catch (const std::length_error&) {
    return fail(fmt::format("read {}: out of memory", path_.string()));
  }
  text.resize(size);
  return Result<std::string>(boost::system::in_place_value, std::move(text));
}

Result<void> LockedFile::truncate(std::uint64_t size) {
  if (handle_ == kNoHandle) return fail("truncate a closed file");
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return fileFailure("truncate", path_, EFBIG);
  }
  int cut;
  do {
    cut = ::ftruncate(static_cast<int>(handle_), static_cast<off_t>(size));
  } while (cut != 0 && errno == EINTR);
  if (cut != 0) return fileFailure("truncate", path_, errno);
  end_ = size;
  return {};
}

Result<void> LockedFile::append(std::string_view bytes) {
  if (handle_ == kNoHandle) return fail("write to a closed file");
  const int fd = static_cast<int>(handle_);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A short write is followed by another, which says why the file took
    // no more: "no space left on device", "file too large".
    const ssize_t written = ::write(
        fd, bytes.data() + done,
        std::min<std::size_t>(bytes.size() - done, std::size_t{1} << 30));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      const int error = written < 0 ? errno : EIO;
      std::string text = fileFailure("write", path_, error).text;
      if (done == 0) return fail(std::move(text));
      // A torn piece at the end would be read as the start of whatever
      // comes after it.
      int cut;
      do {
        cut = ::ftruncate(fd, static_cast<off_t>(end_));
      } while (cut != 0 && errno == EINTR);
      if (cut == 0) {
        text += fmt::format(" (only {} of {} bytes written, cut off again)",
                            done, bytes.size());
      } else {
        text += fmt::format(" (only {} of {} bytes written, left there: {})",
                            done, bytes.size(), errnoText(errno));
        end_ += done;
      }
      return fail(std::move(text));
    }
    done += static_cast<std::size_t>(written);
  }
  end_ += bytes.size();
  return {};
}

Result<void> LockedFile::flushToDisk() {
  if (handle_ == kNoHandle) return fail("flush a closed file");
  if (syncData(static_cast<int>(handle_)) != 0) {
    return fileFailure("flush", path_, errno);
  }
  return {};
}

Result<void> LockedFile::renameTo(const Folder& folder,
                                  const std::filesystem::path& name) {
  if (handle_ == kNoHandle) return fail("rename a closed file");
  const std::filesystem::path newPath = folder.path() / name;
  const int folderFd = static_cast<int>(folder.handle_);
  // Linux renames by name alone. The name must still resolve to this file, so
  // that what was put in its place since is never moved; only the moment
  // between the check and the rename is left open.
  struct stat mine {};
  struct stat named {};
  if (::fstat(static_cast<int>(handle_), &mine) != 0 ||
      ::fstatat(folderFd, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return renameFailure(path_, newPath, errnoText(errno));
  }
  if (named.st_dev != mine.st_dev || named.st_ino != mine.st_ino) {
    return renameFailure(path_, newPath, "the name leads to another file now");
  }
  if (::renameat(folderFd, name_.c_str(), folderFd, name.c_str()) != 0) {
    return renameFailure(path_, newPath, errnoText(errno));
  }
  name_ = name;
  path_ = newPath;
  return {};
}

void ignoreFileSizeSignal() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGXFSZ, &ignore, nullptr);
}

Result<void> removeTree(const Folder& parent, Folder folder) {
  const std::filesystem::path path = folder.path();
  RemovalFailures failures;
  removeContents(
      static_cast<int>(std::exchange(folder.handle_, Folder::kNoHandle)), path,
      failures);
  // The name is removed from the folder that was walked through, never
  // looked up again from the root; what stands there now must be an empty
  // folder, or the removal fails.
  if (::unlinkat(static_cast<int>(parent.handle_), path.filename().c_str(),
                 AT_REMOVEDIR) != 0) {
    failures.note("remove", path, errno);
  }
  if (failures.first) return *failures.first;
  return {};
}

}  // namespace jsonbatch::platform
