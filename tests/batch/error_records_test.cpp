#include "batch/error_records.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace jsonbatch::batch {
namespace {

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct ActivatingCase {
  const char* name;
  std::vector<std::string> errlist;
  const char* status;
  const char* failure;
  int limit;
  bool pendingBefore;
  bool activates;  // no record, one log entry, the signal raised
};

TEST(GetErrorStructure, ActivatesOnlyOnAnEntryFoundAboveLimitOne) {
  const std::string eof = "Post \"http://127.0.0.1:1/v1\": EOF";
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
  for (const ActivatingCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempFolder base;
    log::ErrorLog log = log::ErrorLog::open(base.path());
    ASSERT_EQ(log.path(), base.path() / log::errorLogName);
    ThrottleState throttle{c.limit, c.pendingBefore};

    const std::optional<job::errorStruct> record =
        getErrorStructure(throttle, log, c.errlist, c.status, c.failure);

    const std::string logged = readAll(log.path());
    if (c.activates) {
      EXPECT_FALSE(record.has_value());
      EXPECT_TRUE(throttle.throttlePending);
      // The log adds its line break also to a message that ends in one.
      const std::string entry = std::string("Activating error:\n") + c.status +
                                "\n" + c.failure + "\n";
      EXPECT_TRUE(logged.ends_with(entry)) << logged;
      EXPECT_EQ(logged.find("Activating error:"),
                logged.rfind("Activating error:"));
    } else {
      ASSERT_TRUE(record.has_value());
      EXPECT_EQ(record->status, c.status);
      EXPECT_EQ(record->error, c.failure);
      EXPECT_TRUE(record->details.empty());
      EXPECT_EQ(throttle.throttlePending, c.pendingBefore);
      EXPECT_EQ(logged, "");
    }
    EXPECT_EQ(throttle.limit, c.limit);
  }
}

TEST(GetErrorStructure, LogsOneStampedEntryPerActivatingFailure) {
  test::TempFolder base;
  log::ErrorLog log = log::ErrorLog::open(base.path());
  ThrottleState throttle{16, false};
  const std::vector<std::string> errlist = {"429", "EOF"};

  EXPECT_FALSE(getErrorStructure(throttle, log, errlist,
                                 "429 Too Many Requests", "slow down, please")
                   .has_value());
  EXPECT_FALSE(getErrorStructure(throttle, log, errlist, "",
                                 "Get \"http://127.0.0.1:1/a\": EOF")
                   .has_value());
  EXPECT_TRUE(throttle.throttlePending);

  const std::string stamp =
      R"(\[error\]\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} error_log\.cpp:\d+: )";
  const std::regex expected(stamp +
                            "Activating error:\n429 Too Many Requests\n"
                            "slow down, please\n" +
                            stamp +
                            "Activating error:\n\n"
                            "Get \"http://127.0.0.1:1/a\": EOF\n");
  const std::string logged = readAll(base.path() / log::errorLogName);
  EXPECT_TRUE(std::regex_match(logged, expected)) << logged;
}

}  // namespace
}  // namespace jsonbatch::batch
