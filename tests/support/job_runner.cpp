/*
 * Runs the executable on a job folder and turns what it leaves behind into values that tests can
 * compare. A run writes data.json, starts the process and keeps its outcome; the readers then open
 * result.json and errors.log afresh on each call, so they belong after a run. The free functions
 * build jobs and expected slots beforehand, and take error records and log messages apart
 * afterwards.
 */
#include "support/job_runner.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "json/writer.h"
#include "support/log_entries.h"
#include "support/text_files.h"

namespace jsonbatch::test {

// A value that cannot be written is a test failure, and the text returned is whatever the writer
// had put out by then.
std::string compactJson(const json::Value& value) {
  std::string out;
  Result<void> written = json::writeCompact(out, value);
  EXPECT_TRUE(written) << (written ? "" : written.error().text);
  return out;
}

ScriptedServer startServer(const std::string& script) {
  Result<ScriptedServer> server = ScriptedServer::start({.script = script});
  if (!server) {
    std::fprintf(stderr, "the scripted server did not start: %s\n",
                 server.error().text.c_str());
    std::abort();
  }
  return std::move(*server);
}

void JobRunner::run(const json::Value& job) { runText(compactJson(job)); }

// The folder must exist before data.json is written into it. The program gets the bare name "job"
// while its working folder is the base folder's parent, so the name does not lead to the job
// folder from there.
void JobRunner::runText(std::string_view jobText) {
  std::filesystem::create_directories(folder());
  writeFile(folder() / "data.json", jobText);
  if (launcher.empty()) {
    outcome = runProcess(base.executable(), {"job"}, base.path().parent_path(),
                         timeLimit);
    return;
  }
  // The launcher's first element is the program and the rest come before the executable:
  // {"prlimit", "--nofile=64"} runs prlimit with --nofile=64, the executable's path and "job".
  std::vector<std::string> arguments(launcher.begin() + 1, launcher.end());
  arguments.push_back(base.executable().string());
  arguments.push_back("job");
  outcome = runProcess(launcher.front(), arguments, base.path().parent_path(),
                       timeLimit);
}

// Starts the executable directly, whatever launcher holds, so that `alongside` gets the process id
// of that run.
void JobRunner::runText(std::string_view jobText, const Alongside& alongside) {
  std::filesystem::create_directories(folder());
  writeFile(folder() / "data.json", jobText);
  outcome = runProcess(base.executable(), {"job"}, base.path().parent_path(),
                       timeLimit, alongside);
}

json::Value JobRunner::result() const { return parseJson(resultText()); }

json::Array JobRunner::slots() const {
  json::Value whole = result();
  // Points into `whole`, which has to stay alive until the list is copied out by the return. It
  // stays null when the result is no object, has no "data", or "data" is no array.
  const json::Array* list = nullptr;
  if (const json::Object* object = whole.if_object()) {
    if (const json::Value* data = object->if_contains("data")) {
      list = data->if_array();
    }
  }
  if (list == nullptr) {
    ADD_FAILURE() << "no result list: " << compactJson(whole);
    return {};
  }
  return *list;
}

std::string JobRunner::resultText() const {
  return readFile(folder() / "result.json");
}

std::string JobRunner::errorLog() const {
  return readFile(base.path() / "errors.log");
}

std::vector<std::string> JobRunner::logMessages() const {
  const std::string log = errorLog();
  std::optional<std::vector<LogEntry>> entries = parseLogEntries(log);
  if (!entries) {
    ADD_FAILURE() << "errors.log is not a sequence of entries:\n" << log;
    return {};
  }
  std::vector<std::string> messages;
  for (LogEntry& entry : *entries) messages.push_back(std::move(entry.message));
  return messages;
}

// Messages with another beginning are passed over; one with this beginning but no plain number
// after it is a test failure and adds no limit. "Reduced threads to:8" gives 8.
std::vector<std::int64_t> reducedLimits(
    const std::vector<std::string>& messages) {
  constexpr std::string_view kReduced = "Reduced threads to:";
  std::vector<std::int64_t> limits;
  for (const std::string& message : messages) {
    if (!message.starts_with(kReduced)) continue;
    const std::string_view digits =
        std::string_view(message).substr(kReduced.size());
    std::int64_t limit = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), limit);
    // The number must reach the end of the message: "8x" stops early, and an empty rest or a
    // leading space is an error from from_chars.
    if (error != std::errc() || end != digits.data() + digits.size()) {
      ADD_FAILURE() << "not a limit: " << message;
      continue;
    }
    limits.push_back(limit);
  }
  return limits;
}

std::string fillIn(
    std::string text,
    const std::vector<std::pair<std::string_view, std::string>>& values) {
  for (const auto& [placeholder, value] : values) {
    // The search resumes behind the inserted value, so a value containing its own placeholder is
    // not filled again. With "{i},{i}" and "12", the first replacement moves `at` to 2, the next
    // match is at 3, and the result is "12,12". Later pairs do search the text that earlier ones
    // inserted, so their order can matter. A placeholder must not be empty, as it would match
    // everywhere without end.
    for (std::size_t at = 0;
         (at = text.find(placeholder, at)) != std::string::npos;
         at += value.size()) {
      text.replace(at, placeholder.size(), value);
    }
  }
  return text;
}

json::Array numbered(int count) {
  json::Array list;
  for (int n = 0; n < count; ++n) {
    list.push_back(json::Object{{"n", static_cast<double>(n)}});
  }
  return list;
}

json::Value withIndex(json::Value element, std::size_t index) {
  // Stored as a double to match the numbers the reader gives; an "index" already there is
  // replaced.
  element.as_object()["index"] = static_cast<double>(index);
  return element;
}

json::Array withIndex(json::Array elements) {
  for (std::size_t k = 0; k < elements.size(); ++k) {
    elements[k] = withIndex(std::move(elements[k]), k);
  }
  return elements;
}

// The three address members replace any of the same name in `members`; the others stay as given.
json::Object jobAt(std::string_view hostPort, std::string_view path,
                   json::Object members, Scheme scheme) {
  members["ssl"] = scheme == Scheme::https;
  members["base_Url"] = hostPort;
  members["url"] = path;
  return members;
}

json::Object jobAt(const ScriptedServer& server, std::string_view path,
                   json::Object members) {
  return jobAt("127.0.0.1:" + std::to_string(server.port()), path,
               std::move(members));
}

namespace {

// A whole number as our reader gives it back: a double without a fraction.
std::optional<std::int64_t> wholeNumber(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (const std::int64_t* integer = value->if_int64()) return *integer;
  const double* number = value->if_double();
  // The round trip through an integer drops any fraction: 3.0 comes back equal and gives 3, while
  // 3.5 comes back as 3.0 and gives nothing.
  if (number == nullptr ||
      *number != static_cast<double>(static_cast<std::int64_t>(*number))) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(*number);
}

std::optional<std::string> text(const json::Value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

}  // namespace

// Names within an object are unique, so a size of 2 or 5 together with finding that many expected
// names rules out extra members.
std::optional<ErrorRecord> errorRecord(const json::Value& slot) {
  const json::Object* record = slot.if_object();
  if (record == nullptr || record->size() != 2) return std::nullopt;
  const json::Value* error = record->if_contains("error");
  const json::Object* details = error == nullptr ? nullptr : error->if_object();
  if (details == nullptr || details->size() != 5) return std::nullopt;
  std::optional<std::int64_t> index = wholeNumber(record->if_contains("index"));
  std::optional<std::int64_t> status =
      wholeNumber(details->if_contains("status"));
  std::optional<std::string> statusString =
      text(details->if_contains("statusString"));
  std::optional<std::string> reason = text(details->if_contains("reason"));
  std::optional<std::string> url = text(details->if_contains("url"));
  const json::Value* json = details->if_contains("json");
  // Only a missing "json" is refused here; one that holds JSON null is a valid member.
  if (!index || !status || !statusString || !reason || !url ||
      json == nullptr) {
    return std::nullopt;
  }
  return ErrorRecord{
      *index,          *status, std::move(*statusString), std::move(*reason),
      std::move(*url), *json};
}

std::string recordDifference(const json::Value& slot,
                             const ErrorRecord& expected) {
  const std::optional<ErrorRecord> record = errorRecord(slot);
  if (!record) return "not an error record: " + compactJson(slot);
  std::string differences;
  // Compared as they are, shown as JSON.
  const auto compare = [&](std::string_view member, const auto& got,
                           const auto& wanted) {
    // Equal members add nothing, so an empty string at the end means the records agree.
    if (got == wanted) return;
    differences += std::string(member) + ": " + compactJson(json::Value(got)) +
                   ", not " + compactJson(json::Value(wanted)) + "\n";
  };
  compare("index", record->index, expected.index);
  compare("status", record->status, expected.status);
  compare("statusString", record->statusString, expected.statusString);
  compare("reason", record->reason, expected.reason);
  compare("url", record->url, expected.url);
  // Both sides are already text here, so a difference shows them as quoted JSON strings with their
  // inner quotes escaped.
  compare("json", compactJson(record->json), compactJson(expected.json));
  return differences;
}

}  // namespace jsonbatch::test
