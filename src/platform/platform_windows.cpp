#include <fmt/format.h>
#include <malloc.h>

#include <string>

#include "platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winsock2.h>

namespace jsonbatch::platform {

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
  return std::filesystem::path(buffer).parent_path();
}

// Windows files have no mode bits; their access comes from the folder's
// access control list, which the file inherits.
Result<void> allowEveryone(const std::filesystem::path&) { return {}; }

Result<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes every write land at the
  // end of the file as a unit, as O_APPEND does elsewhere.
  HANDLE handle =
      CreateFileW(path.c_str(), FILE_APPEND_DATA,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return fail(
        fmt::format("open {}: error {}", path.string(), GetLastError()));
  }
  return AppendFile(reinterpret_cast<std::intptr_t>(handle));
}

AppendFile::~AppendFile() { close(); }

void AppendFile::close() noexcept {
  if (handle_ != kNoHandle) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kNoHandle;
}

Result<void> AppendFile::append(std::string_view text) {
  if (handle_ == kNoHandle) return fail("write to a closed file");
  DWORD written = 0;
  if (!WriteFile(reinterpret_cast<HANDLE>(handle_), text.data(),
                 static_cast<DWORD>(text.size()), &written, nullptr)) {
    return fail(fmt::format("write: error {}", GetLastError()));
  }
  if (written != text.size()) {
    return fail(fmt::format("write: only {} of {} bytes written", written,
                            text.size()));
  }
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
