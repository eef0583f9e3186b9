/*
 * Copies the text while replacing each quoted value that follows a "password" name with ***. It
 * scans from quote to quote instead of parsing, so it also works on text that is not valid JSON.
 */
#include "job/password_mask.h"

#include <algorithm>

#include "job/caseless_names.h"

namespace jsonbatch::job {

std::string maskPasswords(std::string_view text) {
  // Where the quoted text starting at `open` ends: at its closing quote, or
  // at the end of a text cut short.
  const auto endOfString = [&](std::size_t open) {
    std::size_t at = open + 1;
    while (at < text.size() && text[at] != '"') {
      // A backslash takes the next byte with it, so \" does not end the string. A backslash as the
      // last byte steps past the end, hence the min below.
      at += text[at] == '\\' ? std::size_t{2} : std::size_t{1};
    }
    return std::min(at, text.size());
  };
  const auto skipSpace = [&](std::size_t at) {
    while (at < text.size() && std::string_view(" \t\r\n").find(text[at]) !=
                                   std::string_view::npos) {
      ++at;
    }
    return at;
  };
  std::string masked;
  std::size_t copied = 0;
  std::size_t open = text.find('"');
  while (open != std::string_view::npos) {
    const std::size_t close = endOfString(open);
    std::size_t next = close + 1;
    const std::string_view name = text.substr(open + 1, close - open - 1);
    const std::size_t colon = skipSpace(next);
    if (sameIgnoringCase(name, "password") && colon < text.size() &&
        text[colon] == ':') {
      const std::size_t value = skipSpace(colon + 1);
      if (value < text.size() && text[value] == '"') {
        const std::size_t valueEnd = endOfString(value);
        masked.append(text.substr(copied, value + 1 - copied));
        masked.append("***");
        // Copying resumes at the closing quote, so "password": "abc" becomes "password": "***".
        copied = valueEnd;
        next = valueEnd + 1;
      }
    }
    // After a string cut short, `next` is already past the end and the scan stops.
    open = next < text.size() ? text.find('"', next) : std::string_view::npos;
  }
  masked.append(text.substr(copied));
  return masked;
}

}  // namespace jsonbatch::job
