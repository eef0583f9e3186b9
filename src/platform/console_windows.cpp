#include <algorithm>
#include <cstdio>

#include "platform/console.h"
#include "platform/text_windows.h"

// shellapi.h builds on windows.h.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

namespace jsonbatch::platform {

namespace {

bool isConsole(HANDLE handle) {
  DWORD mode = 0;
  return GetConsoleMode(handle, &mode) != 0;
}

void writeToConsole(HANDLE console, std::string_view text) {
  const std::wstring wide = widen(text);
  std::size_t done = 0;
  while (done < wide.size()) {
    // Older consoles take at most 64 KB per call; a chunk never ends
    // between the two halves of a surrogate pair.
    std::size_t chunk = std::min<std::size_t>(wide.size() - done, 8192);
    if (done + chunk < wide.size() &&
        IS_HIGH_SURROGATE(wide[done + chunk - 1])) {
      --chunk;
    }
    DWORD written = 0;
    if (!WriteConsoleW(console, wide.data() + done, static_cast<DWORD>(chunk),
                       &written, nullptr) ||
        written == 0) {
      return;
    }
    done += written;
  }
}

void writeToFile(HANDLE file, std::string_view text) {
  while (!text.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(
        std::min<std::size_t>(text.size(), std::size_t{1} << 30));
    if (!WriteFile(file, text.data(), chunk, &written, nullptr) ||
        written == 0) {
      return;
    }
    text.remove_prefix(written);
  }
}

}  // namespace

void openMissingStandardStreams() {
  // The standard streams are written through their handles (writeStream),
  // never through a C descriptor that a file could have been given; a
  // missing handle gets the null device, so that what goes to it is
  // dropped as on Linux.
  for (const DWORD stream :
       {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE handle = GetStdHandle(stream);
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) continue;
    const HANDLE null =
        CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (null != INVALID_HANDLE_VALUE) SetStdHandle(stream, null);
  }
}

std::vector<std::string> programArguments(int argc, char** argv) {
  // argv went through the code page, which loses every character it lacks;
  // the wide command line has them all.
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) arguments.push_back(narrow(wide[i]));
  LocalFree(wide);
  // With no arguments at all the wide form still names the program; the
  // count must agree with what the program was given.
  if (count != argc) return std::vector<std::string>(argv, argv + argc);
  return arguments;
}

void writeStream(Stream stream, std::string_view text) {
  std::FILE* file = stream == Stream::output ? stdout : stderr;
  // Whatever the C library still holds goes first, to keep the order.
  std::fflush(file);
  HANDLE handle = GetStdHandle(stream == Stream::output ? STD_OUTPUT_HANDLE
                                                        : STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  // Bytes would be shown through the console's code page, which is rarely
  // UTF-8; characters are shown as they are. A pipe or a file gets the
  // bytes, with "\n" kept as it is.
  if (isConsole(handle)) {
    writeToConsole(handle, text);
  } else {
    writeToFile(handle, text);
  }
}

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

}  // namespace jsonbatch::platform
