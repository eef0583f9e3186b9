#pragma once

// One job run through the built executable: a base folder holding a copy of
// it, a job folder "job" beside it with the job's data.json, and what the
// run left behind.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "json/value.h"
#include "support/base_folder.h"
#include "support/child_process.h"
#include "support/scripted_server.h"

namespace jsonbatch::test {

struct JobRunner {
  BaseFolder base;
  ProcessOutcome outcome;
  // A run still going after this long is killed: exitStatus -1, timedOut.
  std::chrono::milliseconds timeLimit = std::chrono::seconds(60);

  std::filesystem::path folder() const { return base.path() / "job"; }
  // Writes the job as compact JSON and runs the executable on it, from a
  // working folder that is neither the base folder nor the job's.
  void run(const json::Value& job);
  // The same with the job file's text as it stands, for texts that are not
  // JSON a value could give.
  void runText(std::string_view jobText);
  // result.json decoded; a test failure and null when it does not decode.
  json::Value result() const;
  // result.json's slots, in element order; empty, with a test failure,
  // when the result has no list.
  json::Array slots() const;
  std::string resultText() const;
  std::string errorLog() const;
};

// The scripted server with this script on loopback. One that cannot start
// ends the test's process with the reason: the test cannot go on without it.
ScriptedServer startServer(const std::string& script);

// Compact JSON text, for comparisons that show the whole value.
std::string compactJson(const json::Value& value);

// The "status" and "error" of an error record, or empty texts when `slot`
// is not one.
struct SlotError {
  std::string status;
  std::string error;
  bool isRecord = false;
};
SlotError slotError(const json::Value& slot);

}  // namespace jsonbatch::test
