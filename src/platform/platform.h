#pragma once

// Everything that differs between Linux and Windows sits behind this header;
// the matching source file is the only one compiled on each system.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

#include "log/failure.h"

namespace jsonbatch::platform {

// The folder holding the running executable. Jobs, results and logs live
// there, whatever the working directory is.
Result<std::filesystem::path> executableFolder();

// Gives every user read, write and execute rights on the file (mode 0777)
// where files have mode bits; elsewhere does nothing. Set after creation,
// since creating a file with a mode is subject to the process's umask.
Result<void> allowEveryone(const std::filesystem::path& path);

// A file opened for appending only. Each write puts its whole text at the
// end of the file in one system call, so entries written by several
// processes at once never interleave.
class AppendFile {
 public:
  // Creates the file when it is missing.
  static Result<AppendFile> open(const std::filesystem::path& path);

  AppendFile(AppendFile&& other) noexcept
      : handle_(std::exchange(other.handle_, kNoHandle)) {}
  AppendFile& operator=(AppendFile&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, kNoHandle);
    }
    return *this;
  }
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  Result<void> append(std::string_view text);

 private:
  using Handle = std::intptr_t;
  // -1 is no valid descriptor on POSIX and is INVALID_HANDLE_VALUE on Windows.
  static constexpr Handle kNoHandle = -1;
  explicit AppendFile(Handle handle) : handle_(handle) {}
  void close() noexcept;

  Handle handle_;
};

// Whether a stream socket has its connection: its peer is known.
bool socketIsConnected(std::intptr_t socket);
// Closes a socket; 0 on success, as the system's own call returns.
int closeSocket(std::intptr_t socket);

// Memory for large buffers that live as long as a run: a size that is a
// multiple of 2 MB is aligned to it and backed by huge pages where the
// system offers them, which spares the kernel most of its page faults.
// nullptr when there is no memory; release with freeLargeBlock.
char* allocateLargeBlock(std::size_t size);
void freeLargeBlock(char* bytes) noexcept;

}  // namespace jsonbatch::platform
