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

// The text of a fatal line, "YYYY/MM/DD HH:MM:SS text" and one line break,
// without stamp and line break; empty when `output` is not one such line
// (a text of several lines is allowed).
std::optional<std::string> fatalLineText(const std::string& output);

}  // namespace jsonbatch::test
