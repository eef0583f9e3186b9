#pragma once

// One job run through the built executable: a base folder holding a copy of
// it, a job folder "job" beside it with the job's data.json, and what the
// run left behind.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.h"
#include "support/base_folder.h"
#include "support/child_process.h"
#include "support/json_text.h"
#include "support/scripted_server.h"

namespace jsonbatch::test {

struct JobRunner {
  BaseFolder base;
  ProcessOutcome outcome;
  // A run still going after this long is killed: exitStatus -1, timedOut.
  std::chrono::milliseconds timeLimit = std::chrono::seconds(60);
  // A program, with its arguments, that starts the executable (followed by
  // its own arguments) in its place, such as prlimit with a limit to set;
  // the executable is started itself when empty.
  std::vector<std::string> launcher;

  std::filesystem::path folder() const { return base.path() / "job"; }
  // Writes the job as compact JSON and runs the executable on it, from a
  // working folder that is neither the base folder nor the job's.
  void run(const json::Value& job);
  // The same with the job file's text as it stands, for texts that are not
  // JSON a value could give.
  void runText(std::string_view jobText);
  // The same, with `alongside` acting on the running program.
  void runText(std::string_view jobText, const Alongside& alongside);
  // result.json decoded; a test failure and null when it does not decode.
  json::Value result() const;
  // result.json's slots, in element order; empty, with a test failure,
  // when the result has no list.
  json::Array slots() const;
  std::string resultText() const;
  std::string errorLog() const;
  // The messages of errors.log's entries, in order; a test failure when
  // the log is not a sequence of whole entries.
  std::vector<std::string> logMessages() const;
};

// The limits of the messages "Reduced threads to:N", in order.
std::vector<std::int64_t> reducedLimits(
    const std::vector<std::string>& messages);

// The scripted server with this script on loopback. One that cannot start
// ends the test's process with the reason: the test cannot go on without it.
ScriptedServer startServer(const std::string& script);

// Compact JSON text, for comparisons that show the whole value.
std::string compactJson(const json::Value& value);

// `text` with every occurrence of each placeholder replaced by its value,
// for expected slots written as text: fillIn("{\"index\": {index}}",
// {{"{index}", "3"}}).
std::string fillIn(
    std::string text,
    const std::vector<std::pair<std::string_view, std::string>>& values);

// A job for the service at `hostPort` (such as "127.0.0.1:8080"): `members`
// with the address members a job gives, "ssl" (false for http, true for
// https), "base_Url" the host and port, "url" the path. The request address
// is then "http://" or "https://", `hostPort` and `path`.
enum class Scheme { http, https };
json::Object jobAt(std::string_view hostPort, std::string_view path,
                   json::Object members, Scheme scheme = Scheme::http);
// The same for the scripted server on plain HTTP; its request address is
// server.url(path).
json::Object jobAt(const ScriptedServer& server, std::string_view path,
                   json::Object members);

// `count` elements {"n": 0}, {"n": 1}, ..., their numbers doubles as the
// program's reader gives them.
json::Array numbered(int count);

// `element`, an object, as its answer comes back in slot `index` from a
// service that echoes it: with the position as its "index".
json::Value withIndex(json::Value element, std::size_t index);
// The same for each of `elements` in its own slot.
json::Array withIndex(json::Array elements);

// An error record as result.json holds it: {"index", "error": {"status",
// "statusString", "reason", "url", "json"}}.
struct ErrorRecord {
  std::int64_t index = 0;
  std::int64_t status = 0;
  std::string statusString;
  std::string reason;
  std::string url;
  json::Value json;
};
// The record in `slot`, or nothing when the slot is not exactly an error
// record: those two members and no more, the details with all five, each
// of its kind.
std::optional<ErrorRecord> errorRecord(const json::Value& slot);

// What makes `slot` other than exactly the record `expected`, one line a
// member ("reason: \"x\", not \"y\"", its "json" compared as compact
// text), or that it is no error record at all; empty when it is that
// record.
std::string recordDifference(const json::Value& slot,
                             const ErrorRecord& expected);

}  // namespace jsonbatch::test
