/*
 * Converts text between UTF-8 and UTF-16 by calling the system twice, once to measure and once to
 * fill, and turns error codes into failure texts, which pass through the same conversion.
 */
#include "platform/text_windows.h"

#include <fmt/format.h>
#include <windows.h>

#include <type_traits>

#include "base/ascii.h"

namespace jsonbatch::platform {

// The header names the error's type without bringing in windows.h.
static_assert(std::is_same_v<DWORD, unsigned long>);

std::wstring widen(std::string_view text) {
  // The system call reports a length of zero as an error, so empty text is answered before it.
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  // With no output buffer the call returns the UTF-16 units needed; given an explicit input
  // length, it counts no terminator.
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
  return wide;
}

std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr,
                                         0, nullptr, nullptr);
  // Sized in bytes, not units: a lone U+00E9 is one unit but takes two bytes.
  std::string text(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), length,
                      nullptr, nullptr);
  return text;
}

std::string systemMessage(DWORD error) {
  wchar_t* buffer = nullptr;
  // The system allocates the text and stores its address in `buffer`, hence the cast; inserts such
  // as %1 stay unexpanded because no arguments are passed.
  auto format = [&](DWORD language) {
    return FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER |
                              FORMAT_MESSAGE_FROM_SYSTEM |
                              FORMAT_MESSAGE_IGNORE_INSERTS,
                          nullptr, error, language,
                          reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  };
  // English, like the rest of every failure text, where the system has it;
  // the user's language where it has not.
  DWORD length = format(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (length == 0) length = format(0);
  if (length == 0 || buffer == nullptr) return fmt::format("error {}", error);
  std::wstring_view message(buffer, length);
  while (!message.empty() &&
         (message.back() == L'\n' || message.back() == L'\r' ||
          message.back() == L'.' || message.back() == L' ')) {
    // Only the view shrinks ("Access is denied.\r\n" loses three characters), so `buffer` still
    // holds the address LocalFree needs.
    message.remove_suffix(1);
  }
  // Copied before the release below, since `message` points into `buffer`.
  std::string text = ascii::lowerCase(narrow(message));
  LocalFree(buffer);
  return text;
}

}  // namespace jsonbatch::platform
