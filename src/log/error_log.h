#pragma once

// The error log every part of a run writes to: "errors.log" in the base
// folder, opened once for appending and shared. When it cannot be opened the
// entries go to the fallback log instead, and when that fails too, to the
// standard error stream, so that no failure is ever dropped silently.
//
// An entry is one line (or several, when the message holds line breaks):
//   YYYY/MM/DD HH:MM:SS error_log.cpp:LINE: message
// with local date and time, zero-padded, and the source location of the one
// place that writes entries. A message that already ends in a line break
// gets no second one. Each entry reaches its file in a single write.

#include <boost/assert/source_location.hpp>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace jsonbatch::log {

inline constexpr std::string_view errorLogName = "errors.log";

// Where entries go when "errors.log" cannot be opened: a file of this name
// in the system's temporary folder.
inline constexpr std::string_view fallbackLogName = "jsonbatch-errors.log";

// The text of one entry, line break included. `where` names the place that
// writes entries: its file name without folders, and its line.
std::string formatEntry(const std::tm& localTime, std::string_view message,
                        const boost::source_location& where);

class ErrorLog {
 public:
  // A log with no file: entries go to the standard error stream.
  ErrorLog() = default;

  // Never fails: see the fallbacks above. The fallback log's folder is
  // std::filesystem::temp_directory_path(), so TMPDIR moves it.
  static ErrorLog open(const std::filesystem::path& baseFolder);

  // Writes one entry stamped with the current local time. When the file
  // refuses it, the entry goes to the standard error stream instead.
  void write(std::string_view message);

  // Where entries are going: errors.log, the fallback log, or empty when
  // only the standard error stream is left.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::optional<platform::AppendFile> file_;
  std::filesystem::path path_;
};

// Writes `message` to the log as one entry.
void loggErrorMessage(ErrorLog& log, std::string_view message);

// A failure the program cannot go on from: logs it, prints it on the
// standard error stream, flushes both and ends the process with
// exitFatal.
[[noreturn]] void systemError(ErrorLog& log, std::string_view message);

}  // namespace jsonbatch::log
