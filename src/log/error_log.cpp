#include "log/error_log.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "log/exit_status.h"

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

// Standard error is unbuffered, so a whole text still leaves in one piece
// rather than character by character.
void writeToStderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string formatEntry(const std::tm& localTime, std::string_view message,
                        const boost::source_location& where) {
  std::string entry = fmt::format(
      "{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}:{}: {}", localTime.tm_year + 1900,
      localTime.tm_mon + 1, localTime.tm_mday, localTime.tm_hour,
      localTime.tm_min, localTime.tm_sec,
      std::filesystem::path(where.file_name()).filename().string(),
      where.line(), message);
  if (!entry.ends_with('\n')) entry += '\n';
  return entry;
}

ErrorLog ErrorLog::open(const std::filesystem::path& baseFolder) {
  ErrorLog log;
  std::filesystem::path primary = baseFolder / errorLogName;
  if (Result<platform::AppendFile> file = platform::AppendFile::open(primary)) {
    log.file_.emplace(std::move(*file));
    log.path_ = std::move(primary);
    return log;
  }
  std::error_code error;
  std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  if (error) return log;
  std::filesystem::path fallback = temp / fallbackLogName;
  if (Result<platform::AppendFile> file =
          platform::AppendFile::open(fallback)) {
    log.file_.emplace(std::move(*file));
    log.path_ = std::move(fallback);
  }
  return log;
}

void ErrorLog::write(std::string_view message) {
  // Every entry is composed and written here, so this is the one source
  // location entries name.
  std::string entry = formatEntry(localNow(), message, BOOST_CURRENT_LOCATION);
  if (!file_) {
    writeToStderr(entry);
    return;
  }
  Result<void> written = file_->append(entry);
  if (!written) {
    writeToStderr(fmt::format("jsonbatch: cannot write to {}: {}\n",
                              path_.string(), written.error().text));
    writeToStderr(entry);
  }
}

void loggErrorMessage(ErrorLog& log, std::string_view message) {
  log.write(message);
}

void systemError(ErrorLog& log, std::string_view message) {
  log.write(message);
  std::string text = fmt::format("jsonbatch: {}", message);
  if (!text.ends_with('\n')) text += '\n';
  std::fflush(stdout);
  writeToStderr(text);
  std::exit(exitFatal);
}

}  // namespace jsonbatch::log
