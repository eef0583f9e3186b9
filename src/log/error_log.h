#pragma once

// The two logs in the base folder. "errors.log" is opened once at start-up
// and shared by every part of a run; "sys.log" is opened anew for each entry
// and takes what cannot go to the first: its failed open or emptying.
//
// An entry is the same in both logs:
//   [error]YYYY/MM/DD HH:MM:SS error_log.cpp:LINE: message
// in local time, zero-padded, followed by one added line break, also after a
// message that already ends in one. A message may span several lines; only
// the first carries the stamp, and no other line begins with "[error]"
// (see entryMessage). LINE is that of the writer's write statement, one per
// writer. Each entry reaches its file in a single write.

#include <boost/assert/source_location.hpp>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "platform/files.h"

namespace jsonbatch::log {

inline constexpr std::string_view errorLogName = "errors.log";
inline constexpr std::string_view sysLogName = "sys.log";

// Opens `path`, a name taken relative to the base folder `absPath` (joined
// and cleaned), for appending; creates it with mode 0644 when missing and
// never cuts it.
Result<platform::AppendFile> openFile(const std::filesystem::path& absPath,
                                      std::string_view path);

// `message` as an entry holds it. Messages carry text from outside (answers,
// the job file, job names, addresses), which must neither pass for an entry
// of its own nor act on a terminal that shows the log: a line after a line
// break that begins with "[error]" gets one space before it, and each
// control byte but line break and tab is written \x and two lower-case hex
// digits (\x1b; a carriage return only where no line break follows it, and
// a C1 control character's two UTF-8 bytes both, \xc2\x9b). A message with
// none of these comes back as it is.
std::string entryMessage(std::string_view message);

// The text of one entry, line break included. `where` names the writer: its
// file name without folders, and its line.
std::string formatEntry(const std::tm& localTime, std::string_view message,
                        const boost::source_location& where);

// The line a fatal exit leaves on the standard error stream: date, time and
// text, ending in one line break whether or not the text had one.
std::string formatFatalLine(const std::tm& localTime, std::string_view text);

// The open error log of a run, or none when it could not be opened; then
// every entry written to it is dropped.
class ErrorLog {
 public:
  ErrorLog() = default;
  ErrorLog(platform::AppendFile file, std::filesystem::path path)
      : file_(std::move(file)), path_(std::move(path)) {}

  // "errors.log" in `baseFolder` opened as at start-up, or none when that
  // fails; for callers that have no start-up of their own, such as tests.
  static ErrorLog open(const std::filesystem::path& baseFolder);

  bool isOpen() const { return file_.has_value(); }
  // The open file's path; empty when none is open.
  const std::filesystem::path& path() const { return path_; }

 private:
  friend void loggErrorMessage(ErrorLog& log, std::string_view message);

  std::optional<platform::AppendFile> file_;
  std::filesystem::path path_;
};

// Writes `message` to the error log as one entry, in one write. Safe to call
// from several threads at once. Nothing is reported when the log is none or
// the write fails: there is nowhere left to report it.
void loggErrorMessage(ErrorLog& log, std::string_view message);

// Writes `errMsg` as one entry to "sys.log" in the base folder `absPath`,
// opened and closed for this entry alone. When "sys.log" cannot be opened
// or closed, makes a fatal exit with that failure's text; a failed write is
// let go.
void systemError(const std::filesystem::path& absPath, std::string_view errMsg);

// Writes the fatal line with `text` to the standard error stream and ends
// the process at once with exitFatal. Standard output is flushed first; open
// files are left to the system.
[[noreturn]] void fatalExit(std::string_view text);

}  // namespace jsonbatch::log
