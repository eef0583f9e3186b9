/*
 * Checks what becomes of a failed answer: an error record for its slot, or no record so that its
 * element can be sent again. An error is activating when its status text or failure text contains
 * an entry of the errlist. The tests call getErrorStructure with a Throttle and a log in a
 * temporary folder, then read the outcome from three places: the returned optional, the throttle
 * and the log file. In the adaptive mode the throttle's list of refusals takes the place of the
 * signal and the log entry. The last test covers the halving of the limit by itself.
 */
#include "batch/error_records.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/json_same.h"
#include "support/json_text.h"
#include "support/log_entries.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

namespace jsonbatch::batch {
namespace {

using test::parseJson;

// Text that cannot be parsed fails the test here but still returns an empty list, so a caller that
// expects no entries relies on this check to notice a malformed log.
std::vector<test::LogEntry> loggedEntries(const std::filesystem::path& base) {
  const std::string text =
      test::readFile(base / std::string(log::errorLogName));
  if (text.empty()) return {};
  std::optional<std::vector<test::LogEntry>> entries =
      test::parseLogEntries(text);
  EXPECT_TRUE(entries) << text;
  return entries ? *entries : std::vector<test::LogEntry>();
}

// One call to getErrorStructure and its expected outcome. The two texts may be empty, as when a
// transfer fails before any status arrives.
struct ActivatingCase {
  const char* name;
  std::vector<std::string> errlist;
  const char* status;
  const char* failure;
  int limit;
  // The signal state the Throttle starts with. It shows that a call which finds nothing leaves an
  // earlier signal standing.
  bool pendingBefore;
  bool activates;  // no record, one log entry, the signal raised
};

TEST(GetErrorStructure, ActivatesOnlyOnAnEntryFoundAboveLimitOne) {
  // The cases keep eof.c_str(), a pointer into this string, so it has to outlive the table and
  // stay unmodified.
  const std::string eof = "Post \"http://127.0.0.1:1/v1\": EOF";
  // The rows pin down the search: plain substrings, letter case significant, empty entries skipped
  // although an empty string is found in any text. The entry "Requests\nPost" would match the two
  // texts joined by a newline, as the log message joins them, so its row proves that each text is
  // searched alone. Limits 1 and 2 mark the boundary: at 1 there is nothing left to halve, and the
  // same error gives a record.
  const ActivatingCase cases[] = {
      {"found in the status",
       {"429"},
       "429 Too Many Requests",
       "",
       4,
       false,
       true},
      {"found in the failure",
       {"connection reset"},
       "",
       "Get \"http://127.0.0.1:1/\": connection reset by peer",
       4,
       false,
       true},
      {"found in neither",
       {"503", "timeout"},
       "500 Internal Server Error",
       "boom",
       4,
       false,
       false},
      {"a later entry found", {"503", "EOF"}, "", eof.c_str(), 4, false, true},
      {"first of several found",
       {"429", "EOF"},
       "429 Too Many Requests",
       eof.c_str(),
       4,
       false,
       true},
      {"an empty entry is passed over",
       {"", "503"},
       "500 Internal Server Error",
       "boom",
       4,
       false,
       false},
      {"only empty entries",
       {"", ""},
       "429 Too Many Requests",
       eof.c_str(),
       4,
       false,
       false},
      {"no entries", {}, "429 Too Many Requests", eof.c_str(), 4, false, false},
      {"letter case counts", {"eof"}, "", eof.c_str(), 4, false, false},
      {"letter case counts in the status",
       {"too many requests"},
       "429 Too Many Requests",
       "",
       4,
       false,
       false},
      {"not found across the two texts",
       {"Requests\nPost"},
       "429 Too Many Requests",
       eof.c_str(),
       4,
       false,
       false},
      {"the whole status",
       {"429 Too Many Requests"},
       "429 Too Many Requests",
       "",
       2,
       false,
       true},
      {"limit 1 gives the record",
       {"429"},
       "429 Too Many Requests",
       "",
       1,
       false,
       false},
      {"limit 2 still slows down",
       {"429"},
       "429 Too Many Requests",
       "",
       2,
       false,
       true},
      {"a signal already pending", {"EOF"}, "", eof.c_str(), 8, true, true},
      {"pending, and nothing found",
       {"503"},
       "500 Internal Server Error",
       "x",
       8,
       true,
       false},
  };
  const json::Value element = parseJson(R"({"n": [1, "x"]})");
  for (const ActivatingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps entries logged by earlier rows out of the counts below.
    test::TempFolder base;
    log::ErrorLog log = log::ErrorLog::open(base.path());
    Throttle throttle{c.limit, c.pendingBefore};

    // Index 7 and code 429 are the same in every row, even where the status text says 500 or is
    // empty, so the record must carry the code and the text independently.
    const std::optional<job::errorStruct> record =
        getErrorStructure(throttle, log, 7, 429, c.status, "https://h/v1",
                          c.failure, element, c.errlist);

    const std::vector<test::LogEntry> entries = loggedEntries(base.path());
    if (c.activates) {
      EXPECT_FALSE(record.has_value());
      EXPECT_TRUE(throttle.poll());
      // Stops the test before entries[0] is read from an empty list.
      ASSERT_EQ(entries.size(), 1u);
      // Both texts go into the message whatever matched; an empty status leaves a blank line
      // between the heading and the failure.
      EXPECT_EQ(entries[0].message, std::string("Activating error:\n") +
                                        c.status + "\n" + c.failure);
    } else {
      ASSERT_TRUE(record.has_value());
      EXPECT_EQ(record->Index, 7);
      EXPECT_EQ(record->Error.Status, 429);
      EXPECT_EQ(record->Error.StatusString, c.status);
      EXPECT_EQ(record->Error.Reason, c.failure);
      EXPECT_EQ(record->Error.Url, "https://h/v1");
      EXPECT_EQ(test::jsonDifference(record->Error.Json, element), "");
      EXPECT_EQ(throttle.poll(), c.pendingBefore);
      EXPECT_TRUE(entries.empty());
    }
    // Raising the signal does not lower the limit; halving is a separate step on the throttle.
    EXPECT_EQ(throttle.limit(), c.limit);
  }
}

TEST(GetErrorStructure, TwoActivatingFailuresLogTwiceAndLeaveOneSignal) {
  test::TempFolder base;
  log::ErrorLog log = log::ErrorLog::open(base.path());
  Throttle throttle{16, false};
  const std::vector<std::string> errlist = {"429", "EOF"};
  const json::Value element = parseJson("{}");

  EXPECT_FALSE(getErrorStructure(throttle, log, 0, 429, "429 Too Many Requests",
                                 "u", "slow down, please", element, errlist));
  EXPECT_FALSE(getErrorStructure(throttle, log, 1, 0, "", "u",
                                 "Get \"http://127.0.0.1:1/a\": EOF", element,
                                 errlist));
  // The signal is a flag, not a count: the first poll clears it, so two activating failures lead
  // to one slowdown, while the log keeps both.
  EXPECT_TRUE(throttle.poll());
  EXPECT_FALSE(throttle.poll());

  const std::vector<test::LogEntry> entries = loggedEntries(base.path());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message,
            "Activating error:\n429 Too Many Requests\nslow down, please");
  EXPECT_EQ(entries[1].message,
            "Activating error:\n\nGet \"http://127.0.0.1:1/a\": EOF");
}

// The adaptive mode: an activating error goes back to the run while its
// element has tries left, whatever the limit, and the log stays quiet.
TEST(GetErrorStructure, AdaptiveRefusalsGoToTheRunWhileTriesLast) {
  struct Case {
    const char* name;
    int triesBefore;  // sends of the element so far
    std::vector<transport::HttpHeader> headers;
    bool stopped;
    bool sentAgain;     // no record
    bool refusalNoted;  // the run hears of it
    std::optional<RateClock::duration> wait;
  };
  // With maxTries at 3, an element sent twice may go again, and one sent three times gets its
  // record. The 11 second wait exceeds the 10 second maxWait, so that element gets a record
  // although it has tries left, yet the run still hears of the refusal. The two spellings of the
  // header name must both be read.
  const Case cases[] = {
      {"the first try", 1, {}, false, true, true, {}},
      {"the last try but one", 2, {}, false, true, true, {}},
      {"the last try", 3, {}, false, false, false, {}},
      {"never sent: failed to build", 0, {}, false, false, false, {}},
      {"the run stopping", 1, {}, true, false, false, {}},
      {"a wait asked for",
       1,
       {{"retry-after", "2"}},
       false,
       true,
       true,
       std::chrono::seconds(2)},
      {"a wait beyond maxWait ends the tries",
       1,
       {{"Retry-After", "11"}},
       false,
       false,
       true,
       std::chrono::seconds(11)},
  };
  const json::Value element = parseJson(R"({"n": 1})");
  const std::vector<std::string> errlist = {"429"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempFolder base;
    log::ErrorLog log = log::ErrorLog::open(base.path());
    // Limit 1 would give a record outside the adaptive mode, so the rows that are sent again show
    // that the limit plays no part here.
    Throttle throttle{1, false};
    RateSettings settings;
    settings.adaptive = true;
    settings.maxTries = 3;
    settings.maxWait = std::chrono::seconds(10);
    throttle.adapt(4, settings);
    // Tries are counted per element, so this must be the same element 2 that is passed to
    // getErrorStructure below.
    for (int k = 0; k < c.triesBefore; ++k) throttle.countTry(2);
    if (c.stopped) throttle.stop();

    const std::optional<job::errorStruct> record =
        getErrorStructure(throttle, log, 2, 429, "429 Too Many Requests", "u",
                          "slow down", element, errlist, c.headers);

    EXPECT_EQ(record.has_value(), !c.sentAgain);
    if (record) {
      EXPECT_EQ(record->Error.StatusString, "429 Too Many Requests");
    }
    const std::vector<Refusal> refusals = throttle.takeRefusals();
    ASSERT_EQ(refusals.size(), c.refusalNoted ? 1u : 0u);
    if (c.refusalNoted) {
      EXPECT_EQ(refusals[0].element, 2u);
      EXPECT_EQ(refusals[0].waitTooLong, !c.sentAgain);
      // Without a Retry-After header the hint must hold no wait at all, rather than a wait of
      // zero.
      EXPECT_EQ(refusals[0].hint.wait, c.wait);
    }
    EXPECT_FALSE(throttle.poll()) << "the passes' signal is not the mode's";
    EXPECT_TRUE(loggedEntries(base.path()).empty());
  }
}

TEST(Throttle, HalvesDownToOneAndNoFurther) {
  Throttle throttle{50, false};
  std::vector<std::int64_t> limits;
  while (throttle.canThrottle()) limits.push_back(throttle.halve());
  // Halving drops the remainder: 50, 25, 12, 6, 3, 1. At 1 canThrottle turns false, which ends the
  // loop.
  EXPECT_EQ(limits, (std::vector<std::int64_t>{25, 12, 6, 3, 1}));
  // Calling halve again at the floor must keep 1, since a limit of 0 would let nothing be sent.
  EXPECT_EQ(throttle.halve(), 1);
}

}  // namespace
}  // namespace jsonbatch::batch
