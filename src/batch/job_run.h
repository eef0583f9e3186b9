#pragma once

// A whole job: read data.json, send every element, write result.json.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "batch/run_passes.h"
#include "log/error_log.h"
#include "transport/http_engine.h"
#include "transport/http_environment.h"

namespace jsonbatch::batch {

// How a run went, for a person's summary once result.json is written.
struct RunEnd {
  std::size_t elements = 0;
  std::size_t answers = 0;  // slots holding an answer
  // Slots holding an error record, of every kind: the failures, and the
  // elements the run did not finish.
  std::size_t records = 0;
  // Of those, the elements given up in flight, by this run (passes.abandoned)
  // or by one that died before it (POSTs the service may have received).
  // The elements never sent are passes.notSent.
  std::size_t givenUp = 0;
  // The records' most frequent reasons, with their counts, most frequent
  // first.
  std::vector<std::pair<std::string, std::size_t>> reasons;
  std::int64_t firstLimit = 0;
  std::int64_t limit = 0;  // at the end
  // The job asked for a cap on its rate, or for the rate to be learnt:
  // the summary then tells the refusals and the pauses (passes).
  bool paced = false;
  // What interrupted the run ("SIGTERM"); empty when nothing did.
  std::string interruption;
  PassesEnd passes;
  std::filesystem::path resultPath;
  bool resultWritten = false;
};

// What the entry point sets up once for the process and lends to a run:
// libcurl's process-wide state, and what the environment says about
// reaching servers.
struct RunSetup {
  const transport::CurlGlobal& curl;
  transport::NetworkEnvironment network;
};

struct RunOptions {
  // Told how the run stands as it goes; nobody when empty.
  ProgressWatcher progress;
  // Told the names of the job's members that match no field, before
  // anything is sent; nobody when empty.
  std::function<void(const std::vector<std::string>&)> unknownMembers;
  // Told how the run went, after result.json; nobody when empty.
  std::function<void(const RunEnd&)> finished;
  // Asks the run to stop early; nobody can when null.
  StopRequests* stop = nullptr;
  // An exchange that receives nothing for this long fails with a cause
  // containing "i/o timeout".
  std::chrono::milliseconds idleLimit = std::chrono::minutes(5);
};

// Runs the job `uuid`, the folder of that name in the base folder `absPath`.
// Failures of single elements become records in result.json and do not fail
// the run; a failure returned here means the job could not start, and then
// nothing was sent or written. A name whose folder lies outside the base
// folder is such a failure. A run asked to stop still writes result.json,
// each element it did not finish with a record saying so, and logs what
// stopped it. The run's engine is made from `setup` and gone again when
// this returns.
Result<void> callTessvan(const std::filesystem::path& absPath,
                         const std::string& uuid, log::ErrorLog& log,
                         const RunSetup& setup, const RunOptions& options = {});

}  // namespace jsonbatch::batch
