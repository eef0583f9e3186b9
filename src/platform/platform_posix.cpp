#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/platform.h"

namespace jsonbatch::platform {

Result<std::filesystem::path> executableFolder() {
  std::error_code error;
  // /proc/self/exe names the executable file itself, symbolic links resolved,
  // however the program was started.
  std::filesystem::path executable =
      std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return fail(
        fmt::format("cannot find the executable's path: {}", error.message()));
  }
  return executable.parent_path();
}

namespace {

std::string errnoText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

}  // namespace

Result<void> allowEveryone(const std::filesystem::path& path) {
  if (::chmod(path.c_str(), 0777) != 0) {
    std::string reason = errnoText(errno);
    // Lower case, as every failure text that names a file reads.
    for (char& c : reason) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return fail(fmt::format("chmod {}: {}", path.string(), reason));
  }
  return {};
}

Result<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return fail(fmt::format("open {}: {}", path.string(), errnoText(errno)));
  }
  return AppendFile(fd);
}

AppendFile::~AppendFile() { close(); }

void AppendFile::close() noexcept {
  if (handle_ != kNoHandle) ::close(static_cast<int>(handle_));
  handle_ = kNoHandle;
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
  if (written < 0) return fail(fmt::format("write: {}", errnoText(errno)));
  if (static_cast<std::size_t>(written) != text.size()) {
    return fail(fmt::format("write: only {} of {} bytes written", written,
                            text.size()));
  }
  return {};
}

bool socketIsConnected(std::intptr_t socket) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  return ::getpeername(static_cast<int>(socket),
                       reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

int closeSocket(std::intptr_t socket) {
  return ::close(static_cast<int>(socket));
}

char* allocateLargeBlock(std::size_t size) {
  constexpr std::size_t hugePage = std::size_t{2} << 20;
  if (size % hugePage != 0) return static_cast<char*>(std::malloc(size));
  void* bytes = std::aligned_alloc(hugePage, size);
#if defined(MADV_HUGEPAGE)
  // Only advice: without huge pages the block works all the same.
  if (bytes != nullptr) ::madvise(bytes, size, MADV_HUGEPAGE);
#endif
  return static_cast<char*>(bytes);
}

void freeLargeBlock(char* bytes) noexcept { std::free(bytes); }

}  // namespace jsonbatch::platform
