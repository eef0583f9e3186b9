#include "log/error_log.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "log/exit_status.h"
#include "platform/console.h"
#include "platform/paths.h"

namespace jsonbatch::log {

namespace {

std::tm localNow() {
  try {
    return fmt::localtime(
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
  } catch (const fmt::format_error&) {
    // Only a clock beyond what the C library can convert gets here; an entry
    // stamped 1900/01/00 still carries its message.
    return std::tm{};
  }
}

// A tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 prints as 2024/01.
std::string stamp(const std::tm& localTime) {
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}",
                     localTime.tm_year + 1900, localTime.tm_mon + 1,
                     localTime.tm_mday, localTime.tm_hour, localTime.tm_min,
                     localTime.tm_sec);
}

// The clock is read here, once per entry, as the entry is formed.
std::string entry(std::string_view message, const boost::source_location& at) {
  return formatEntry(localNow(), message, at);
}

}  // namespace

Result<platform::AppendFile> openFile(const std::filesystem::path& absPath,
                                      std::string_view path) {
  return platform::AppendFile::open(platform::joinClean(absPath, path));
}

std::string entryMessage(std::string_view message) {
  constexpr std::string_view kHead = "[error]";
  std::string shown;
  shown.reserve(message.size());
  const auto escape = [&shown](unsigned char byte) {
    shown += fmt::format("\\x{:02x}", byte);
  };
  for (std::size_t at = 0; at < message.size(); ++at) {
    const auto byte = static_cast<unsigned char>(message[at]);
    const bool lineStart = at != 0 && message[at - 1] == '\n';
    if (lineStart && message.substr(at).starts_with(kHead)) shown += ' ';
    if (byte == '\r') {
      // A Windows line end is a line break; a lone carriage return would let
      // what follows it be drawn over the line's start on a terminal.
      if (at + 1 < message.size() && message[at + 1] == '\n') {
        shown += '\r';
      } else {
        escape(byte);
      }
    } else if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F) {
      escape(byte);
    } else if (byte == 0xC2 && at + 1 < message.size() &&
               static_cast<unsigned char>(message[at + 1]) >= 0x80 &&
               static_cast<unsigned char>(message[at + 1]) < 0xA0) {
      // U+0080 to U+009F: terminals take some of them for escape sequences.
      escape(byte);
      escape(static_cast<unsigned char>(message[++at]));
    } else {
      shown += static_cast<char>(byte);
    }
  }
  return shown;
}

std::string formatEntry(const std::tm& localTime, std::string_view message,
                        const boost::source_location& where) {
  return fmt::format(
      "[error]{} {}:{}: {}\n", stamp(localTime),
      std::filesystem::path(where.file_name()).filename().string(),
      where.line(), entryMessage(message));
}

std::string formatFatalLine(const std::tm& localTime, std::string_view text) {
  std::string line = fmt::format("{} {}", stamp(localTime), text);
  // "x" gains a break and "x\n" stays as it is; "x\n\n" keeps both of its breaks.
  if (!line.ends_with('\n')) line += '\n';
  return line;
}

ErrorLog ErrorLog::open(const std::filesystem::path& baseFolder) {
  Result<platform::AppendFile> file = openFile(baseFolder, errorLogName);
  // The caller learns of the failure only through isOpen(); the reason is lost here.
  if (!file) return ErrorLog();
  return ErrorLog(std::move(*file),
                  platform::joinClean(baseFolder, errorLogName));
}

// Each writer names the line of its own write statement, so these two stay
// one line each.
void loggErrorMessage(ErrorLog& log, std::string_view message) {
  if (!log.file_) return;
  platform::AppendFile& file = *log.file_;
  Result<void> dropped = file.append(entry(message, BOOST_CURRENT_LOCATION));
}

void systemError(const std::filesystem::path& absPath,
                 std::string_view errMsg) {
  Result<platform::AppendFile> sysLog = openFile(absPath, sysLogName);
  // fatalExit never returns, so sysLog holds a file from here on.
  if (!sysLog) fatalExit(sysLog.error().text);
  Result<void> ignored = sysLog->append(entry(errMsg, BOOST_CURRENT_LOCATION));
  Result<void> closed = sysLog->close();
  if (!closed) fatalExit(closed.error().text);
}

void fatalExit(std::string_view text) {
  const std::string line = formatFatalLine(localNow(), text);
  std::fflush(stdout);
  platform::writeStream(platform::Stream::error, line);
  std::_Exit(exitFatal);
}

}  // namespace jsonbatch::log
