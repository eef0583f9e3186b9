/*
 * Takes log and fatal output apart with regular expressions, giving nullopt for text of the wrong
 * form rather than a partial result.
 */
#include "support/log_entries.h"

#include <regex>

namespace jsonbatch::test {

std::optional<std::vector<LogEntry>> parseLogEntries(const std::string& text) {
  // The message's first line may hold a carriage return, which "." would
  // not match.
  static const std::regex head(
      R"(^\[error\](\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) ([^ :]+):(\d+): ([^\n]*)$)");
  std::vector<LogEntry> entries;
  if (text.empty()) return entries;
  if (!text.ends_with('\n')) return std::nullopt;
  std::size_t start = 0;
  while (start < text.size()) {
    // Always found, since the text is known to end in a line break.
    std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    start = end + 1;
    std::smatch match;
    if (std::regex_match(line, match, head)) {
      entries.push_back(LogEntry{match[1], match[2],
                                 static_cast<unsigned>(std::stoul(match[3])),
                                 match[4]});
    } else if (entries.empty()) {
      return std::nullopt;
    } else {
      // Puts back the break the split removed: message "a" followed by line "b" becomes "a\nb".
      entries.back().message += '\n';
      entries.back().message += line;
    }
  }
  return entries;
}

std::optional<std::string> fatalLineText(const std::string& output) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::smatch match;
  if (!output.ends_with('\n') || !std::regex_search(output, match, stamp)) {
    return std::nullopt;
  }
  // Stamp and space take 20 characters, so 22 characters of output give substr(20, 1).
  const std::size_t start = static_cast<std::size_t>(match.length(0));
  return output.substr(start, output.size() - start - 1);
}

}  // namespace jsonbatch::test
