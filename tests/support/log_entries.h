#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/text_files.h"

namespace jsonbatch::test {

// One entry of an error log, taken apart.
struct LogEntry {
  std::string stamp;  // "YYYY/MM/DD HH:MM:SS"
  std::string file;   // the source file named by the entry
  unsigned line = 0;
  std::string message;  // without the final line break
};

// Splits a log's text into entries. An entry starts at a line that begins
// with "[error]" and a date stamp; lines that do not continue the entry
// before them. Each entry ends in the one line break the log adds, which the
// message leaves out: a message that itself ended in a line break keeps it.
// Empty when the text is not a sequence of whole entries.
std::optional<std::vector<LogEntry>> parseLogEntries(const std::string& text);

}  // namespace jsonbatch::test
