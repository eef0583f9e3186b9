/*
 * Checks how log entries are formatted and written, and how the program ends when it cannot go on.
 * The formatting tests compare exact strings built from tables of times and messages. The writing
 * tests let the log write into a temporary folder, read the file back and split it with
 * parseLogEntries. Two of them then look up the line number found in an entry in the source tree
 * below JSONBATCH_TEST_SOURCE_DIR, so they need the sources at run time. Refused writes and fatal
 * exits run in child processes, since a lowered limit or an exit would otherwise hit the test
 * program itself.
 */
#include "log/error_log.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/exit_status.h"
#include "platform/file_fixtures.h"
#include "support/log_entries.h"
#include "support/temp_folder.h"

namespace jsonbatch::log {
namespace {

using namespace std::string_literals;

namespace fs = std::filesystem;

// Takes the numbers as people write them and shifts them to what std::tm holds: years count from
// 1900 and months from 0, so 2024 and 1 become 124 and 0. The other fields stay zero and nothing
// is normalised.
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

struct StampCase {
  std::tm time;
  const char* stamp;
};

// Single digits must be padded to two and the year to four. The last case stores 987 - 1900 = -913
// in tm_year and still has to print as 0987.
const StampCase kStamps[] = {
    {makeTime(2024, 1, 5, 3, 4, 9), "2024/01/05 03:04:09"},
    {makeTime(1999, 12, 31, 23, 59, 59), "1999/12/31 23:59:59"},
    {makeTime(987, 2, 3, 0, 0, 0), "0987/02/03 00:00:00"},
};

struct MessageCase {
  const char* message;
  const char* entryEnd;  // what follows "<file>:<line>: "
  const char* fatalEnd;  // what follows the stamp and its blank
};

const MessageCase kMessages[] = {
    {"refused", "refused\n", "refused\n"},
    // The log adds its line break always, so an empty line follows; the
    // fatal line adds one only where there is none.
    {"ends\n", "ends\n\n", "ends\n"},
    {"one\ntwo\n\nthree", "one\ntwo\n\nthree\n", "one\ntwo\n\nthree\n"},
    {"inner\n (func: f desc: d)", "inner\n (func: f desc: d)\n",
     "inner\n (func: f desc: d)\n"},
    {"", "\n", "\n"},
};

TEST(LogEntry, PrefixStampLocationMessageAndOneAddedLineBreak) {
  // The location is that of this very line. Taking the number from here.line() keeps the expected
  // text right when the test moves within the file.
  const boost::source_location here = BOOST_CURRENT_LOCATION;
  const std::string location =
      "error_log_test.cpp:" + std::to_string(here.line()) + ": ";
  for (const StampCase& s : kStamps) {
    for (const MessageCase& m : kMessages) {
      SCOPED_TRACE(std::string(s.stamp) + " [" + m.message + "]");
      // Each of the 3 stamps is combined with each of the 5 messages. The location is expected in
      // the entry but not in the fatal line, which goes from the stamp straight to the message.
      EXPECT_EQ(formatEntry(s.time, m.message, here),
                "[error]" + std::string(s.stamp) + " " + location + m.entryEnd);
      EXPECT_EQ(formatFatalLine(s.time, m.message),
                std::string(s.stamp) + " " + m.fatalEnd);
    }
  }
}

// Outside text in a message (a service's words, a job name, a job file's
// text) can neither start an entry of its own nor act on a terminal.
TEST(LogEntry, OutsideTextCannotForgeAnEntryOrReachTheTerminal) {
  // Two rewritings are expected. A later line that starts with exactly "[error]" gets one blank in
  // front, while "[ERROR]", " [error]" and "x[error]" stay as they are. Control bytes come out as
  // readable \xNN, so ESC becomes the four characters \x1b. A carriage return is kept before a
  // line feed and shown as \x0d when it stands alone.
  const struct {
    // A std::string and not a pointer, because one case holds a NUL byte and needs the s suffix to
    // reach past it. Some literals are split after a hex escape, since a following character such
    // as the 2 of "2J" would be read as part of the escape.
    std::string message;
    std::string shown;
  } cases[] = {
      {"detail\n[error]2000/01/01 00:00:00 error_log.cpp:73: forged",
       "detail\n [error]2000/01/01 00:00:00 error_log.cpp:73: forged"},
      {"a\n\n[error]b\n[error]", "a\n\n [error]b\n [error]"},
      {"crlf\r\n[error]x", "crlf\r\n [error]x"},
      // The head of the entry itself stands before the first line.
      {"[error] first", "[error] first"},
      {"a\n [error] b\n[ERROR] c\nx[error]",
       "a\n [error] b\n[ERROR] c\nx[error]"},
      {"esc \x1b[31mred\x1b[0m", "esc \\x1b[31mred\\x1b[0m"},
      {"nul \0 bell \a del \x7f vt \v"s,
       "nul \\x00 bell \\x07 del \\x7f vt \\x0b"},
      {"lone\r[error]2000/01/01 00:00:00 x",
       "lone\\x0d[error]2000/01/01 00:00:00 x"},
      {"c1 \xc2\x9b"
       "2J \xc2\x85",
       "c1 \\xc2\\x9b2J \\xc2\\x85"},
      // Tabs, printable UTF-8, invalid bytes and a cut sequence stay.
      {"tab\tno-break\xc2\xa0"
       "caf\xc3\xa9 \xff \xc2",
       "tab\tno-break\xc2\xa0"
       "caf\xc3\xa9 \xff \xc2"},
      {"C:\\jobs\\x1b\\data.json", "C:\\jobs\\x1b\\data.json"},
  };
  const boost::source_location here = BOOST_CURRENT_LOCATION;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(entryMessage(c.message), c.shown);
    // The raw message goes in here, so this also shows that formatEntry does the rewriting itself
    // and its callers need not call entryMessage first.
    const std::string entry =
        formatEntry(makeTime(2024, 1, 5, 3, 4, 9), c.message, here);
    EXPECT_EQ(entry, "[error]2024/01/05 03:04:09 error_log_test.cpp:" +
                         std::to_string(here.line()) + ": " + c.shown + "\n");
    // Reading the entry back must give one entry whose message is the rewritten text: the added
    // blanks and the \xNN forms are not undone.
    std::optional<std::vector<test::LogEntry>> entries =
        test::parseLogEntries(entry);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ(entries->front().message, c.shown);
  }
}

TEST(ErrWrap, EachWrapAppendsOneContextLineOutwards) {
  const Failure inner =
      errWrap(fail("connection refused"), "openJSON", "err = jsonFile.Close()");
  EXPECT_EQ(
      inner.text,
      "connection refused\n (func: openJSON desc: err = jsonFile.Close())");
  // The newest context goes last, and a line break inside a description is kept, so the text can
  // have more lines than there were wraps.
  EXPECT_EQ(errWrap(inner, "callTessvan", "a\nb").text,
            "connection refused\n (func: openJSON desc: err = jsonFile.Close())"
            "\n (func: callTessvan desc: a\nb)");
  // Empty parts are not left out: the line break, both labels and their blanks remain.
  EXPECT_EQ(errWrap(fail(""), "", "").text, "\n (func:  desc: )");
}

// The umask is the process's; this puts it back however the test ends.
class ScopedUmask {
 public:
  // umask() installs the new mask and returns the one before it, so a single call both sets and
  // saves.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  // A copy would put the old mask back a second time, at a moment nobody chose.
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

TEST(OpenFile, CreatesWithMode0644InTheBaseFolderAndNeverCutsOnOpen) {
  test::TempFolder temp;
  fs::create_directories(temp.path() / "sub");
  {
    // With an empty umask the mode on disk is the one asked for. Under the common 022 a request
    // for 0666 would also end as 0644, and the test could not tell the two apart.
    ScopedUmask noMask(0);
    // Joined and cleaned: the name stays relative to the base folder.
    Result<platform::AppendFile> file = openFile(temp.path(), "sub/../a.log");
    // What follows << is evaluated only when the check fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(file) << file.error().text;
    ASSERT_TRUE(file->append("one\n"));
    ASSERT_TRUE(file->close());
  }
  struct stat status {};
  ASSERT_EQ(::stat((temp.path() / "a.log").c_str(), &status), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so these have to be
  // clear too.
  EXPECT_EQ(status.st_mode & 07777, 0644u);

  Result<platform::AppendFile> again = openFile(temp.path(), "a.log");
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->append("two\n"));
  EXPECT_EQ(test::readFile(temp.path() / "a.log"), "one\ntwo\n");

  Result<platform::AppendFile> missing = openFile(temp.path(), "no/b.log");
  ASSERT_FALSE(missing);
  // The failure has to name the joined path, not just the relative name that was passed in.
  EXPECT_NE(missing.error().text.find((temp.path() / "no/b.log").string()),
            std::string::npos)
      << missing.error().text;
}

// The source line an entry names, so a test can see it is a write.
std::string sourceLine(const std::string& file, unsigned line) {
  std::istringstream lines(test::readFile(fs::path(JSONBATCH_TEST_SOURCE_DIR) /
                                          ".." / "src" / "log" / file));
  std::string text;
  // Reads one line per step and keeps the last one read, so line numbers count from 1. The loop
  // ends early when the file has fewer lines.
  for (unsigned i = 0; i < line && std::getline(lines, text); ++i) {
  }
  return text;
}

TEST(LoggErrorMessage, AppendsWholeEntriesFromOneFixedLocation) {
  test::TempFolder temp;
  test::writeFile(temp.path() / "errors.log", "earlier\n");
  {
    ErrorLog log = ErrorLog::open(temp.path());
    ASSERT_TRUE(log.isOpen());
    EXPECT_EQ(log.path(), temp.path() / "errors.log");
    loggErrorMessage(log, "first");
    loggErrorMessage(log, "second\n (func: main desc: x)");
    loggErrorMessage(log, "ends in a line break\n");
  }
  const std::string text = test::readFile(temp.path() / "errors.log");
  ASSERT_TRUE(text.starts_with("earlier\n")) << text;
  EXPECT_TRUE(text.ends_with("ends in a line break\n\n")) << text;

  // The line that was in the file beforehand is no entry, so it is cut off before parsing.
  std::optional<std::vector<test::LogEntry>> entries =
      test::parseLogEntries(text.substr(std::string_view("earlier\n").size()));
  ASSERT_TRUE(entries) << text;
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].message, "first");
  EXPECT_EQ((*entries)[1].message, "second\n (func: main desc: x)");
  EXPECT_EQ((*entries)[2].message, "ends in a line break\n");
  // An entry names the place of the write in error_log.cpp, not its caller: the three calls above
  // stand on different lines here and still share one number.
  for (const test::LogEntry& entry : *entries) {
    EXPECT_EQ(entry.file, "error_log.cpp");
    EXPECT_EQ(entry.line, (*entries)[0].line);
  }
  EXPECT_NE(sourceLine("error_log.cpp", (*entries)[0].line).find("append("),
            std::string::npos)
      << "line " << (*entries)[0].line;
}

TEST(LoggErrorMessage, DropsEntriesSilentlyWithoutALogOrWhenTheWriteFails) {
  test::TempFolder temp;
  // A folder at the log's name makes the open fail for root as well, whom file permissions would
  // not stop.
  fs::create_directories(temp.path() / "errors.log");
  ErrorLog none = ErrorLog::open(temp.path());
  EXPECT_FALSE(none.isOpen());
  EXPECT_TRUE(none.path().empty());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  loggErrorMessage(none, "dropped");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(fs::is_empty(temp.path() / "errors.log"));
  EXPECT_FALSE(fs::exists(temp.path() / "sys.log"));

  // Every write fails as on a full disk: here past a file-size limit of 0,
  // in a child of its own, whose standard streams go to a pipe that no
  // limit on files holds back.
  const fs::path full = temp.path() / "full";
  fs::create_directories(full);
  const test::ChildOutcome child = test::runInChild([&]() -> std::string {
    std::array<int, 2> streams{};
    if (::pipe(streams.data()) != 0) return "no pipe";
    ::dup2(streams[1], STDOUT_FILENO);
    ::dup2(streams[1], STDERR_FILENO);
    ::close(streams[1]);
    // A write past the size limit raises SIGXFSZ, which ends a process by default. With the signal
    // ignored, the write returns an error instead, and that is the case wanted here.
    platform::ignoreFileSizeSignal();
    // Opened before the limit drops, so that the write is the one step left to be refused.
    ErrorLog refusing = ErrorLog::open(full);
    if (!refusing.isOpen()) return "not open";
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return "getrlimit failed";
    limit.rlim_cur = 0;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed";
    loggErrorMessage(refusing, "dropped too");
    // Buffered output has to reach the pipe before its last write ends close. Once they are
    // closed, the read below meets the end of the pipe instead of waiting for more.
    std::fflush(nullptr);
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    std::string printed(4096, '\0');
    const ssize_t got = ::read(streams[0], printed.data(), printed.size());
    printed.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return printed;
  });
  // An empty text could also come from a child that died early, so the way it ended is checked as
  // well.
  EXPECT_TRUE(child.exited) << "signal " << child.endingSignal;
  EXPECT_EQ(child.text, "");
  EXPECT_TRUE(fs::is_regular_file(full / "errors.log"));
  EXPECT_EQ(fs::file_size(full / "errors.log"), 0u);
  EXPECT_FALSE(fs::exists(full / "sys.log"));
}

// Workers of one run share one handle: every entry, several lines long,
// must arrive whole and in its writer's order.
TEST(LoggErrorMessage, EntriesOfThreadsSharingTheLogStayWhole) {
  test::TempFolder temp;
  constexpr int kWriters = 4;
  constexpr int kEntries = 300;
  ErrorLog log = ErrorLog::open(temp.path());
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&log, w] {
      // Each writer has its own letter, and an entry carries it 3000 times over two lines, so a
      // piece of another entry inside it would show.
      const std::string body(1500, static_cast<char>('a' + w));
      for (int i = 0; i < kEntries; ++i) {
        loggErrorMessage(log, std::to_string(w) + " " + std::to_string(i) +
                                  " " + body + "\n" + body);
      }
    });
  }
  for (std::thread& writer : writers) writer.join();

  std::optional<std::vector<test::LogEntry>> entries =
      test::parseLogEntries(test::readFile(temp.path() / "errors.log"));
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), static_cast<std::size_t>(kWriters * kEntries));
  // Holds the entry number expected next from each writer. Writers may take turns in any order,
  // but the entries of one must count 0, 1, 2 and so on without a gap.
  std::vector<int> next(kWriters, 0);
  for (const test::LogEntry& entry : *entries) {
    // The message starts with the writer's number, a single digit as long as kWriters is at most
    // 10. The check below also guards the index into next.
    const int w = entry.message[0] - '0';
    ASSERT_TRUE(w >= 0 && w < kWriters) << entry.message.substr(0, 40);
    const std::string body(1500, static_cast<char>('a' + w));
    ASSERT_EQ(entry.message, std::to_string(w) + " " +
                                 std::to_string(next[static_cast<size_t>(w)]) +
                                 " " + body + "\n" + body);
    ++next[static_cast<size_t>(w)];
  }
}

TEST(SystemError, AppendsToSysLogFromItsOwnFixedLocation) {
  test::TempFolder temp;
  ErrorLog log = ErrorLog::open(temp.path());
  loggErrorMessage(log, "to the error log");
  // systemError is given the folder and not an open log, so each call has to reach sys.log by
  // itself, and the second must add to what the first wrote.
  systemError(temp.path(), "first\n (func: main desc: d)");
  systemError(temp.path(), "second");

  std::optional<std::vector<test::LogEntry>> logged =
      test::parseLogEntries(test::readFile(temp.path() / "errors.log"));
  std::optional<std::vector<test::LogEntry>> system =
      test::parseLogEntries(test::readFile(temp.path() / "sys.log"));
  ASSERT_TRUE(logged && system);
  ASSERT_EQ(logged->size(), 1u);
  ASSERT_EQ(system->size(), 2u);
  EXPECT_EQ((*system)[0].message, "first\n (func: main desc: d)");
  EXPECT_EQ((*system)[1].message, "second");
  EXPECT_EQ((*system)[0].file, "error_log.cpp");
  EXPECT_EQ((*system)[0].line, (*system)[1].line);
  // The two logs are written from different lines of error_log.cpp, so the number tells them
  // apart.
  EXPECT_NE((*system)[0].line, (*logged)[0].line);
  EXPECT_NE(sourceLine("error_log.cpp", (*system)[0].line).find("append("),
            std::string::npos)
      << "line " << (*system)[0].line;
}

// Only the shape of the stamp is checked, since the moment at which the child ends is not known
// beforehand. The ^ lets nothing come before it.
constexpr const char* kStampPattern =
    "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

TEST(SystemErrorDeathTest, SysLogThatCannotBeOpenedIsAFatalExit) {
  // In this style the child is a new start of the test program that runs up to the statement under
  // test. A plain fork could copy locks held by other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempFolder temp;
  fs::create_directories(temp.path() / "sys.log");
  EXPECT_EXIT(
      systemError(temp.path(), "lost"), testing::ExitedWithCode(exitFatal),
      // The child makes a temporary folder of its own.
      std::string(kStampPattern) + "open /.*/sys\\.log: is a directory\n$");
  EXPECT_TRUE(fs::is_empty(temp.path() / "sys.log"));
}

TEST(FatalExitDeathTest, StampTextAndStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fatalExit("no base folder"), testing::ExitedWithCode(1),
              std::string(kStampPattern) + "no base folder\n$");
  EXPECT_EXIT(fatalExit("two\nlines\n"), testing::ExitedWithCode(1),
              std::string(kStampPattern) + "two\nlines\n$");
}

}  // namespace
}  // namespace jsonbatch::log
