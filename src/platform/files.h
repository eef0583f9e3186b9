#pragma once

// Files and folders: folders opened by handle and walked one name at a
// time, the files in them, files appended to by name, and files held
// under a lock.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/failure.h"

namespace jsonbatch::platform {

// The size of the open file when it is a regular file; nothing for a
// folder, a pipe or anything else the system cannot size.
std::optional<std::uintmax_t> regularFileSize(std::FILE* file);

struct CloseStdioFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
// A C stdio file owned by one scope, closed without a report when it goes:
// for the ways out that have failed already. The way out that succeeded
// closes it itself and tests the outcome.
using StdioFile = std::unique_ptr<std::FILE, CloseStdioFile>;

// Why the way from a folder to a folder beneath it is blocked.
enum class Blocked {
  missing,     // a name on the way is not there
  link,        // a symbolic link (or junction) stands where a folder must
  notAFolder,  // a file, or anything else but a folder, stands on the way
  refused,     // the system would not open a folder: no access, say
};

struct WalkFailure {
  Blocked blocked = Blocked::refused;
  // The system's words, in lower case as every failure text has them: "no
  // such file or directory", "too many levels of symbolic links", ...
  std::string reason;
};

// A walk's folder, or why it could not be reached.
template <class T>
using Walked = boost::system::result<T, WalkFailure>;

// Whether the last name of a walk may be a link, which is then followed.
enum class LastName { folder, folderOrLink };

// How Folder::openFile opens a file.
enum class FileUse {
  read,  // reading; a link at the file's name is followed
  // Writing in place: created when missing (mode 0777 less the umask),
  // emptied when present; never through a link at its own name, which fails
  // with "too many levels of symbolic links" and leaves the link as it is.
  writeInPlace,
};

// What stands at a name in a folder, a link not followed.
enum class EntryKind {
  missing,      // nothing
  regularFile,  // a file, whatever its links and size
  folder,
  link,   // a symbolic link, dangling or not; on Windows also a junction
  other,  // a FIFO, a socket, a device
};

// An open folder, the start of every path the program acts on inside the
// base folder. Names beneath it are opened from it, one at a time, and
// never again from the root by name: what a walk checked is what is acted
// on, whatever is renamed or swapped for a link meanwhile. Closed when it
// goes out of scope.
class Folder {
 public:
  // Opens the folder at `path`, links on the way followed: where the base
  // folder lies is its owner's choice.
  static Walked<Folder> open(const std::filesystem::path& path);

  Folder(Folder&& other) noexcept
      : handle_(std::exchange(other.handle_, kNoHandle)),
        path_(std::move(other.path_)) {}
  Folder& operator=(Folder&& other) noexcept {
    if (this != &other) {
      release();
      handle_ = std::exchange(other.handle_, kNoHandle);
      path_ = std::move(other.path_);
    }
    return *this;
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  // The folder `relative` beneath this one: a cleaned relative path, with
  // no "..", or empty (or ".") for this folder itself. Each name is opened
  // from the folder before it, and none on the way may be a link, nor the
  // last unless `last` lets it be one.
  Walked<Folder> openBeneath(const std::filesystem::path& relative,
                             LastName last) const;

  // The file `name` in this folder, opened for `use`. Fails with the file
  // layer's text, "open PATH: reason", PATH being the file's full path. What
  // is neither a regular file nor a folder (a FIFO, a socket, a device, or
  // on Windows a named pipe) is refused without waiting for it, "open PATH:
  // not a regular file"; a folder fails in the system's words.
  Result<StdioFile> openFile(const std::filesystem::path& name,
                             FileUse use) const;

  // What stands at `name` in this folder, as it is: a link is not followed
  // and nothing is opened that could block, a FIFO included. Fails, "stat
  // PATH: reason", only when the system cannot tell. (Under wine a dangling
  // Unix symbolic link is EntryKind::missing: wine shows nothing of it.)
  Result<EntryKind> kindOf(const std::filesystem::path& name) const;

  // A new, empty file `name` for writing, never opened through a link: a
  // regular file already at the name (what an earlier run left when it
  // died) is removed first, a hard link to it losing only this name; a
  // link, a folder or anything else there fails, "create PATH: reason",
  // and stays. Created with mode 0777 less the umask, which alone decides
  // the file's bits. On Windows it may be read and renamed while open.
  Result<StdioFile> createFile(const std::filesystem::path& name) const;

  // Gives the entry `from` the name `to`, both in this folder, at once: a
  // reader of `to` finds the old file or the new one, whole, never none.
  // What stood at `to` loses the name and nothing else: a hard link's other
  // names keep the old contents, a symbolic link goes itself, its target
  // untouched. A folder at `to` fails. On Windows another program holding
  // `to` open (a reader, a virus scanner) is waited for, half a second at
  // most. Fails with "rename FROM to TO: reason", full paths.
  Result<void> replace(const std::filesystem::path& from,
                       const std::filesystem::path& to) const;

  // Puts this folder's entries on the disk, the names created, renamed and
  // removed in it among them (an fsync of the folder), so that a rename
  // survives the machine going down. Nothing to do on Windows, whose file
  // systems write their own metadata to their log. Fails with "flush PATH:
  // reason".
  Result<void> flushEntries() const;

  // Removes the entry `name`, a link itself rather than its target, even
  // while a handle of ours (a LockedFile's) has it open; on Windows before
  // 10, or under wine, the name then stays until that handle closes. A
  // missing entry fails with "remove PATH: no such file or directory", the
  // same words on both systems, so that a caller to whom nothing there is
  // no failure can tell it from the rest (failedAsMissing). A folder fails
  // (on Windows a link to a folder too) with "remove PATH: is a
  // directory"; under wine a Unix symbolic link to a file fails too, since
  // wine would remove its target.
  Result<void> removeFile(const std::filesystem::path& name) const;

  // The full path the folder was reached by, for failure texts.
  const std::filesystem::path& path() const { return path_; }

 private:
  using Handle = std::intptr_t;
  // -1 is no valid descriptor on POSIX and is INVALID_HANDLE_VALUE on Windows.
  static constexpr Handle kNoHandle = -1;
  Folder(Handle handle, std::filesystem::path path)
      : handle_(handle), path_(std::move(path)) {}
  void release() noexcept;
  friend Result<void> removeTree(const Folder& parent, Folder folder);
  friend class LockedFile;

  Handle handle_;
  std::filesystem::path path_;
};

// Whether `failure` is Folder::removeFile's for an entry that was not
// there.
bool failedAsMissing(const Failure& failure);

// Writes out what the C library holds of `file`, then asks the system to
// put the file's data on the disk (fdatasync; FlushFileBuffers on
// Windows), so that it survives the machine going down. Fails with "flush
// PATH: reason".
Result<void> flushToDisk(std::FILE* file, const std::filesystem::path& path);

// Removes `folder`, opened by Folder::openBeneath as one name in `parent`,
// with everything beneath it, through the open folders: links inside are
// removed themselves, never followed, and a name swapped meanwhile is never
// followed out of the tree. Goes on past entries it cannot remove, removes
// all it can, and reports the first failure it met.
Result<void> removeTree(const Folder& parent, Folder folder);

// `path` made absolute with every symbolic link (and junction) on the way
// resolved, as far as the path exists; the part that does not exist is
// joined on lexically. Nothing when the system cannot tell.
std::optional<std::filesystem::path> resolveLinks(
    const std::filesystem::path& path);

// Called when a walk's folder is taken from a failed walk: a programming
// error, which ends the process with a message.
[[noreturn]] void throw_exception_from_error(
    const WalkFailure& failure, const boost::source_location& where);

// A file opened for appending only. Each write puts its whole text at the
// end the file has at that moment, in one system call, so entries written
// by several threads or processes at once never interleave.
class AppendFile {
 public:
  // Creates the file with mode 0644 (less the umask) when it is missing;
  // never cuts an existing one. What is not a regular file (a FIFO, whose
  // open would wait for a reader, a socket, a device; on Windows a named
  // pipe or a device) is refused without waiting for it: "open PATH: not a
  // regular file".
  static Result<AppendFile> open(const std::filesystem::path& path);

  AppendFile(AppendFile&& other) noexcept
      : handle_(std::exchange(other.handle_, kNoHandle)),
        path_(std::move(other.path_)) {}
  AppendFile& operator=(AppendFile&& other) noexcept {
    if (this != &other) {
      release();
      handle_ = std::exchange(other.handle_, kNoHandle);
      path_ = std::move(other.path_);
    }
    return *this;
  }
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  // Closes a file still open; a failure to close is not reported here.
  ~AppendFile();

  // Safe to call from several threads at once on one file.
  Result<void> append(std::string_view text);

  // Closes the file and reports what the system said about it; the file is
  // closed afterwards either way.
  Result<void> close();

 private:
  using Handle = std::intptr_t;
  // -1 is no valid descriptor on POSIX and is INVALID_HANDLE_VALUE on Windows.
  static constexpr Handle kNoHandle = -1;
  AppendFile(Handle handle, std::filesystem::path path)
      : handle_(handle), path_(std::move(path)) {}
  void release() noexcept;

  Handle handle_;
  std::filesystem::path path_;  // named in failure texts
};

// Cuts an existing file to length 0 and closes it again. A missing file is
// a failure and is not created; what is not a regular file is refused, as
// AppendFile::open refuses it, and left as it is.
Result<void> truncateExisting(const std::filesystem::path& path);

// How LockedFile::open finds its file.
enum class LockedOpen {
  create,    // created when missing
  existing,  // a missing file fails with LockFailure::Kind::missing
};

// Why LockedFile::open gave no file.
struct LockFailure {
  enum class Kind {
    busy,     // another open file holds the lock, in this process or not
    missing,  // LockedOpen::existing, and nothing is at the name
    other,    // a link, a folder, a FIFO at the name; no access; ...
  };
  Kind kind = Kind::other;
  Failure failure;
};

// Called when a file is taken from a failed open: a programming error,
// which ends the process with a message.
[[noreturn]] void throw_exception_from_error(
    const LockFailure& failure, const boost::source_location& where);

// A regular file held open, under an exclusive lock, for as long as the
// object lives: a journal that only one run at a time may write. The lock
// belongs to the open file and goes with it, however it goes (closed, or the
// process ended by any means, SIGKILL included), so a crash never leaves a
// stale lock behind. On Windows the lock is the share mode: while it is
// held nobody else may open the file for writing, though anyone may read
// it (sharing its writing, as the C library's fopen does).
//
// append and flushToDisk may run at the same time on two threads; appends
// come from one thread at a time, and nothing else runs alongside a call.
class LockedFile {
 public:
  // Opens `name` in `folder`, or creates it (mode 0600 less the umask) as
  // `how` allows, never through a link at the name, and takes the lock
  // without waiting: LockFailure::Kind::busy when another open file (another
  // LockedFile of this process too) holds it. What is not a regular file is
  // refused without blocking, a FIFO included. Failure texts "open PATH:
  // reason" and "lock PATH: already locked".
  static Result<LockedFile, LockFailure> open(const Folder& folder,
                                              const std::filesystem::path& name,
                                              LockedOpen how);

  LockedFile(LockedFile&& other) noexcept
      : handle_(std::exchange(other.handle_, kNoHandle)),
        name_(std::move(other.name_)),
        path_(std::move(other.path_)),
        end_(other.end_) {}
  LockedFile& operator=(LockedFile&& other) noexcept {
    if (this != &other) {
      release();
      handle_ = std::exchange(other.handle_, kNoHandle);
      name_ = std::move(other.name_);
      path_ = std::move(other.path_);
      end_ = other.end_;
    }
    return *this;
  }
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  // Closes a file still open, which releases the lock; a failure to close
  // is not reported here.
  ~LockedFile();

  // The whole file, read from its start whatever was appended last.
  Result<std::string> readAll();

  // Cuts the file to `size` bytes (or lengthens it with zeros); the next
  // append goes at the new end.
  Result<void> truncate(std::uint64_t size);

  // Writes all of `bytes` at the end of the file, or fails saying how much
  // it could not write (a full disk, a limit on the size of files); the
  // file is then cut back to where it ended before, as far as the system
  // lets it be.
  Result<void> append(std::string_view bytes);

  // Puts what was appended on the disk (fdatasync; FlushFileBuffers on
  // Windows), so that it survives the machine going down.
  Result<void> flushToDisk();

  // Gives the open file the name `name` in `folder`, the folder it was
  // opened from (replacing a file already there), to set it aside: it
  // stays open and locked, and its failure texts name it by its new path.
  Result<void> renameTo(const Folder& folder,
                        const std::filesystem::path& name);

  // Closes the file, which releases the lock, and reports what the system
  // said; it is closed afterwards either way.
  Result<void> close();

  // The full path of the file, under its latest name.
  const std::filesystem::path& path() const { return path_; }

 private:
  using Handle = std::intptr_t;
  // -1 is no valid descriptor on POSIX and is INVALID_HANDLE_VALUE on Windows.
  static constexpr Handle kNoHandle = -1;
  LockedFile(Handle handle, std::filesystem::path name,
             std::filesystem::path path, std::uint64_t end)
      : handle_(handle),
        name_(std::move(name)),
        path_(std::move(path)),
        end_(end) {}
  void release() noexcept;

  Handle handle_;
  std::filesystem::path name_;  // in its folder, for renaming it
  std::filesystem::path path_;  // named in failure texts
  // Where the file ends, kept by append and truncate alone: an append that
  // fails cuts the file back to it, and on Windows appends are written
  // there.
  std::uint64_t end_;
};

// Makes a write past the process's limit on the size of files (ulimit -f)
// fail with "file too large" rather than end the process: by default that
// write raises SIGXFSZ, whose default action kills the process before it
// could write result.json or say what happened. Nothing to do on Windows,
// which has no such limit.
void ignoreFileSizeSignal();

}  // namespace jsonbatch::platform
