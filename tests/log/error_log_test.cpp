#include "log/error_log.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/exit_status.h"
#include "support/log_entries.h"
#include "support/scoped_env.h"
#include "support/temp_folder.h"

namespace jsonbatch::log {
namespace {

std::tm makeTime(int year, int month, int day, int hour, int minute,
                 int second) {
  std::tm time{};
  time.tm_year = year - 1900;
  time.tm_mon = month - 1;
  time.tm_mday = day;
  time.tm_hour = hour;
  time.tm_min = minute;
  time.tm_sec = second;
  return time;
}

struct FormatCase {
  std::tm time;
  const char* message;
  const char* expected;  // everything after "<file>:<line>: "
  const char* stamp;
};

TEST(ErrorLogEntry, StampIsZeroPaddedAndOneLineBreakEndsTheEntry) {
  const FormatCase cases[] = {
      {makeTime(2024, 1, 5, 3, 4, 9), "refused", "refused\n",
       "2024/01/05 03:04:09"},
      {makeTime(1999, 12, 31, 23, 59, 59), "last", "last\n",
       "1999/12/31 23:59:59"},
      {makeTime(987, 2, 3, 0, 0, 0), "year", "year\n", "0987/02/03 00:00:00"},
      // Already ends in a line break: no second one.
      {makeTime(2024, 6, 7, 8, 9, 1), "ends\n", "ends\n",
       "2024/06/07 08:09:01"},
      // Line breaks inside stay where they are.
      {makeTime(2024, 6, 7, 8, 9, 1), "one\ntwo\n\nthree",
       "one\ntwo\n\nthree\n", "2024/06/07 08:09:01"},
      {makeTime(2024, 6, 7, 8, 9, 1), "wrapped \n func: f desc: d",
       "wrapped \n func: f desc: d\n", "2024/06/07 08:09:01"},
      {makeTime(2024, 6, 7, 8, 9, 1), "", "\n", "2024/06/07 08:09:01"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.message);
    const boost::source_location here = BOOST_CURRENT_LOCATION;
    EXPECT_EQ(formatEntry(c.time, c.message, here),
              std::string(c.stamp) + " error_log_test.cpp:" +
                  std::to_string(here.line()) + ": " + c.expected);
  }
}

TEST(ErrWrap, EachWrapAppendsOneContextLineOutwards) {
  const Failure inner =
      errWrap(fail("connection refused"), "openJSON", "err = jsonFile.Close()");
  EXPECT_EQ(
      inner.text,
      "connection refused\n (func: openJSON desc: err = jsonFile.Close())");
  EXPECT_EQ(errWrap(inner, "callTessvan", "a\nb").text,
            "connection refused\n (func: openJSON desc: err = jsonFile.Close())"
            "\n (func: callTessvan desc: a\nb)");
  EXPECT_EQ(errWrap(fail(""), "", "").text, "\n (func:  desc: )");
}

TEST(ErrorLog, AppendsEntriesToErrorsLogInTheBaseFolderFromOneLine) {
  test::TempFolder temp;
  {
    ErrorLog log = ErrorLog::open(temp.path());
    ASSERT_EQ(log.path(), temp.path() / "errors.log");
    log.write("first");
    loggErrorMessage(log, "second\nwith a second line\n");
  }
  // A later run appends after what is there.
  ErrorLog again = ErrorLog::open(temp.path());
  again.write("third");

  std::optional<std::vector<test::LogEntry>> entries =
      test::parseLogEntries(test::readFile(temp.path() / "errors.log"));
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].message, "first");
  EXPECT_EQ((*entries)[1].message, "second\nwith a second line");
  EXPECT_EQ((*entries)[2].message, "third");
  // Whoever asks for the entry, it names the one place that writes it.
  for (const test::LogEntry& entry : *entries) {
    EXPECT_EQ(entry.file, "error_log.cpp");
    EXPECT_EQ(entry.line, (*entries)[0].line);
  }
}

TEST(ErrorLog, FallsBackToTheTemporaryFolderThenToStandardError) {
  test::TempFolder temp;
  const std::filesystem::path base = temp.path() / "base";
  const std::filesystem::path tmp = temp.path() / "tmp";
  std::filesystem::create_directories(base / "errors.log");
  std::filesystem::create_directories(tmp);
  test::ScopedEnv tmpdir("TMPDIR", tmp.string());

  {
    ErrorLog log = ErrorLog::open(base);
    EXPECT_EQ(log.path(), tmp / "jsonbatch-errors.log");
    log.write("to the fallback");
  }
  std::optional<std::vector<test::LogEntry>> entries =
      test::parseLogEntries(test::readFile(tmp / "jsonbatch-errors.log"));
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].message, "to the fallback");

  std::filesystem::remove(tmp / "jsonbatch-errors.log");
  std::filesystem::create_directories(tmp / "jsonbatch-errors.log");
  ErrorLog log = ErrorLog::open(base);
  EXPECT_TRUE(log.path().empty());
  testing::internal::CaptureStderr();
  log.write("to standard error");
  entries = test::parseLogEntries(testing::internal::GetCapturedStderr());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].message, "to standard error");
}

TEST(ErrorLog, EntryTheFileRefusesGoesToStandardError) {
  test::TempFolder temp;
  // Every write to /dev/full fails with "no space left on device".
  std::filesystem::create_symlink("/dev/full", temp.path() / "errors.log");
  ErrorLog log = ErrorLog::open(temp.path());
  ASSERT_EQ(log.path(), temp.path() / "errors.log");
  testing::internal::CaptureStderr();
  log.write("kept anyway");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("cannot write to " + log.path().string()),
            std::string::npos)
      << err;
  const std::size_t entryStart = err.find('\n') + 1;
  std::optional<std::vector<test::LogEntry>> entries =
      test::parseLogEntries(err.substr(entryStart));
  ASSERT_TRUE(entries) << err;
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].message, "kept anyway");
}

// Writers with their own logs on one file, as concurrent runs have: every
// entry, several lines long, must arrive whole and in its writer's order.
TEST(ErrorLog, EntriesOfConcurrentWritersStayWhole) {
  test::TempFolder temp;
  constexpr int kWriters = 4;
  constexpr int kEntries = 300;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&temp, w] {
      ErrorLog log = ErrorLog::open(temp.path());
      const std::string body(1500, static_cast<char>('a' + w));
      for (int i = 0; i < kEntries; ++i) {
        log.write(std::to_string(w) + " " + std::to_string(i) + " " + body +
                  "\n" + body);
      }
    });
  }
  for (std::thread& writer : writers) writer.join();

  std::optional<std::vector<test::LogEntry>> entries =
      test::parseLogEntries(test::readFile(temp.path() / "errors.log"));
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), static_cast<std::size_t>(kWriters * kEntries));
  std::vector<int> next(kWriters, 0);
  for (const test::LogEntry& entry : *entries) {
    const int w = entry.message[0] - '0';
    ASSERT_TRUE(w >= 0 && w < kWriters) << entry.message.substr(0, 40);
    const std::string body(1500, static_cast<char>('a' + w));
    ASSERT_EQ(entry.message, std::to_string(w) + " " +
                                 std::to_string(next[static_cast<size_t>(w)]) +
                                 " " + body + "\n" + body);
    ++next[static_cast<size_t>(w)];
  }
}

TEST(SystemErrorDeathTest, LogsPrintsAndEndsWithTheFatalStatus) {
  test::TempFolder temp;
  EXPECT_EXIT(
      {
        ErrorLog log = ErrorLog::open(temp.path());
        systemError(log, "out of file handles");
      },
      testing::ExitedWithCode(exitFatal), "jsonbatch: out of file handles\n");
  std::optional<std::vector<test::LogEntry>> entries =
      test::parseLogEntries(test::readFile(temp.path() / "errors.log"));
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].message, "out of file handles");
}

}  // namespace
}  // namespace jsonbatch::log
