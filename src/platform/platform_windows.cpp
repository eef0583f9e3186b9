#include <fmt/format.h>
#include <malloc.h>

#include <optional>
#include <string>
#include <system_error>

#include "platform/paths.h"
#include "platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winsock2.h>

namespace jsonbatch::platform {

namespace {

Failure fileFailure(std::string_view operation,
                    const std::filesystem::path& path, DWORD error) {
  return fail(fmt::format(
      "{} {}: {}", operation, path.string(),
      std::error_code(static_cast<int>(error), std::system_category())
          .message()));
}

Failure fileFailure(std::string_view operation,
                    const std::filesystem::path& path,
                    const std::error_code& error) {
  return fail(
      fmt::format("{} {}: {}", operation, path.string(), error.message()));
}

}  // namespace

Result<std::filesystem::path> executableFolder() {
  // Long paths can exceed MAX_PATH; grow the buffer until the name fits.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(),
                                      static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      return fail(fmt::format("cannot find the executable's path: error {}",
                              GetLastError()));
    }
    if (length < buffer.size()) {
      buffer.resize(length);
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  return joinClean(std::filesystem::path(buffer).parent_path(), {});
}

// Windows files have no mode bits; their access comes from the folder's
// access control list, which the file inherits.
Result<void> allowEveryone(const std::filesystem::path&) { return {}; }

Result<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes every write land at the
  // end of the file as a unit, as O_APPEND does elsewhere. The file's access
  // comes from its folder, so there is no mode to give.
  HANDLE handle =
      CreateFileW(path.c_str(), FILE_APPEND_DATA,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return fileFailure("open", path, GetLastError());
  }
  return AppendFile(reinterpret_cast<std::intptr_t>(handle), path);
}

AppendFile::~AppendFile() { release(); }

void AppendFile::release() noexcept {
  if (handle_ != kNoHandle) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kNoHandle;
}

Result<void> AppendFile::close() {
  if (handle_ == kNoHandle) return {};
  HANDLE handle = reinterpret_cast<HANDLE>(std::exchange(handle_, kNoHandle));
  if (!CloseHandle(handle)) return fileFailure("close", path_, GetLastError());
  return {};
}

Result<void> AppendFile::append(std::string_view text) {
  if (handle_ == kNoHandle) return fail("write to a closed file");
  DWORD written = 0;
  if (!WriteFile(reinterpret_cast<HANDLE>(handle_), text.data(),
                 static_cast<DWORD>(text.size()), &written, nullptr)) {
    return fileFailure("write", path_, GetLastError());
  }
  if (written != text.size()) {
    return fail(fmt::format("write {}: only {} of {} bytes written",
                            path_.string(), written, text.size()));
  }
  return {};
}

Result<void> truncateExisting(const std::filesystem::path& path) {
  // TRUNCATE_EXISTING opens only a file that is there, and cuts it.
  HANDLE handle =
      CreateFileW(path.c_str(), GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return fileFailure("open", path, GetLastError());
  }
  if (!CloseHandle(handle)) return fileFailure("close", path, GetLastError());
  return {};
}

namespace {

// Removes `path` and what lies beneath it, noting the first failure. Links
// and junctions are removed themselves: symlink_status never looks through
// them.
void removeBelow(const std::filesystem::path& path,
                 std::optional<Failure>& first) {
  auto note = [&first](std::string_view operation,
                       const std::filesystem::path& where,
                       const std::error_code& error) {
    if (!first) first = fileFailure(operation, where, error);
  };
  std::error_code error;
  const std::filesystem::file_status status =
      std::filesystem::symlink_status(path, error);
  if (error) {
    if (status.type() != std::filesystem::file_type::not_found) {
      note("remove", path, error);
    }
    return;
  }
  if (std::filesystem::is_directory(status)) {
    // Incremented with an error code: the range form throws.
    std::filesystem::directory_iterator entry(path, error);
    for (; !error && entry != std::filesystem::directory_iterator();
         entry.increment(error)) {
      removeBelow(entry->path(), first);
    }
    if (error) note("open", path, error);
  }
  std::filesystem::remove(path, error);
  if (error) note("remove", path, error);
}

}  // namespace

Result<void> removeTree(const std::filesystem::path& path) {
  std::optional<Failure> first;
  removeBelow(path, first);
  if (first) return *first;
  return {};
}

char* allocateLargeBlock(std::size_t size) {
  // The C runtime has no aligned_alloc; its own aligned allocation needs its
  // own release.
  constexpr std::size_t hugePage = std::size_t{2} << 20;
  return static_cast<char*>(
      _aligned_malloc(size, size % hugePage == 0 ? hugePage : 64));
}

void freeLargeBlock(char* bytes) noexcept { _aligned_free(bytes); }

bool stderrIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::size_t terminalColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
    return 80;
  }
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 0 ? static_cast<std::size_t>(columns) : 80;
}

bool socketIsConnected(std::intptr_t socket) {
  sockaddr_storage peer{};
  int length = sizeof peer;
  return ::getpeername(static_cast<SOCKET>(socket),
                       reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

int closeSocket(std::intptr_t socket) {
  return ::closesocket(static_cast<SOCKET>(socket));
}

}  // namespace jsonbatch::platform
