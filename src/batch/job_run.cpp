#include "batch/job_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/monotonic_resource.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "batch/error_records.h"
#include "batch/http_engine.h"
#include "batch/request_build.h"
#include "batch/response_checks.h"
#include "batch/result_assembly.h"
#include "job/job_file.h"
#include "job/json_reader.h"

namespace jsonbatch::batch {
namespace {

bool isSuccessStatus(int code) { return code >= 200 && code < 300; }

// Everything one run works with. Slots are kept as their finished text, so
// an answer's decoded value lives only while it is reshaped and written:
// the run holds about as many bytes as result.json will, not the several
// times that decoded values take.
struct Run {
  job::JobSettings settings;
  Result<requestStruct> shared;
  ThrottleState throttle;
  ResultSlots slots;
  log::ErrorLog& log;
};

// A failure of one element: a record in its slot, or nothing when it
// activated the throttle, which leaves the slot open for the next pass.
void recordFailure(Run& run, std::size_t index, std::string_view statusText,
                   std::string_view failureText) {
  std::optional<job::errorStruct> record = getErrorStructure(
      run.throttle, run.log, run.settings.errlist, statusText, failureText);
  if (record) run.slots.fill(index, job::Slot(std::move(*record)));
}

// What the worker does with a finished exchange.
void takeOutcome(Run& run, std::size_t index, HttpOutcome& outcome) {
  if (outcome.failed()) {
    std::string_view status =
        outcome.response ? std::string_view(outcome.response->statusText)
                         : std::string_view();
    recordFailure(run, index, status, outcome.failure);
    return;
  }
  HttpResponse& response = *outcome.response;
  // Decoded into a resource that is dropped whole once the slot is written,
  // which is both the fastest way to build the value and to free it.
  boost::json::monotonic_resource arena;
  Result<json::Value> answer =
      json::readJson(response.body, boost::json::storage_ptr(&arena));
  if (!isSuccessStatus(response.statusCode)) {
    // The service's own words go with the status, so that an activating
    // error can name either.
    std::optional<job::errorStruct> record =
        getErrorStructure(run.throttle, run.log, run.settings.errlist,
                          response.statusText, response.body);
    if (!record) return;
    if (answer && answer->is_object() && !run.settings.origResp) {
      job::Slot reshaped = reshapeAnswer(
          std::move(*answer), response.statusText, response.finalUrl);
      if (std::holds_alternative<job::errorStruct>(reshaped)) {
        run.slots.fill(index, std::move(reshaped));
        return;
      }
    }
    run.slots.fill(index, job::Slot(std::move(*record)));
    return;
  }
  if (!answer) {
    recordFailure(run, index, response.statusText,
                  "invalid JSON string: " + answer.error().text);
    return;
  }
  if (run.settings.origResp) {
    run.slots.fill(index, job::Slot(std::move(*answer)));
    return;
  }
  run.slots.fill(index, reshapeAnswer(std::move(*answer), response.statusText,
                                      response.finalUrl));
}

// Sends every open slot once, in element order, never more than the limit
// at a time. Returns early, with nothing in flight, when the throttle was
// signalled: the caller halves the limit and starts another pass.
void runPass(Run& run, HttpEngine& engine) {
  std::vector<std::size_t> open = run.slots.openIndexes();
  std::vector<HttpCompletion> completed;
  std::size_t next = 0;
  while (next < open.size() || engine.inFlight() != 0) {
    while (!run.throttle.throttlePending && next < open.size() &&
           engine.inFlight() < static_cast<std::size_t>(run.throttle.limit)) {
      std::size_t index = open[next++];
      if (!run.shared) {
        recordFailure(run, index, {}, run.shared.error().text);
        continue;
      }
      Result<HttpRequest> request =
          buildRequest(*run.shared, run.settings.requests[index]);
      if (!request) {
        recordFailure(run, index, {}, request.error().text);
        continue;
      }
      engine.start(std::move(*request), index);
    }
    if (engine.inFlight() == 0) {
      if (run.throttle.throttlePending) return;
      continue;
    }
    completed.clear();
    engine.waitForCompletions(completed);
    for (HttpCompletion& completion : completed) {
      takeOutcome(run, static_cast<std::size_t>(completion.tag),
                  completion.outcome);
    }
  }
}

}  // namespace

Result<void> callTessvan(const std::filesystem::path& jobFolder,
                         log::ErrorLog& log, const RunOptions& options) {
  Result<job::jsonStruct> job =
      job::openJSON(jobFolder / std::string(job::jobFileName));
  if (!job) return job.error();
  Result<job::JobSettings> settings = job::jobSettings(std::move(*job));
  if (!settings) return settings.error();

  Run run{std::move(*settings), fail(""), {}, {}, log};
  // A method or address that cannot work fails every element alike; each
  // gets its record, as any other failure to build its request would.
  run.shared = makeRequestStruct(run.settings);
  run.throttle.limit = run.settings.connPool;
  run.slots = ResultSlots(run.settings.requests.size(), run.settings.origResp);

  Result<CurlGlobal> curl = CurlGlobal::init();
  if (!curl) return curl.error();
  HttpEngineOptions engineOptions;
  engineOptions.idleLimit = options.idleLimit;
  engineOptions.connectionsPerHost = run.throttle.limit;
  engineOptions.network = networkEnvironmentFromProcess();
  Result<HttpEngine> engine = HttpEngine::create(*curl, engineOptions);
  if (!engine) return engine.error();

  while (!run.slots.allFilled()) {
    runPass(run, *engine);
    if (!run.throttle.throttlePending) continue;
    // Everything sent before the signal has come back; only now is the
    // limit lowered, so the service never sees more than the new limit.
    run.throttle.limit = std::max(1, run.throttle.limit / 2);
    run.throttle.throttlePending = false;
    log::loggErrorMessage(
        log, fmt::format("Reduced threads to:{}", run.throttle.limit));
    if (Result<void> changed =
            engine->setConnectionsPerHost(run.throttle.limit);
        !changed) {
      log::loggErrorMessage(log, changed.error().text);
    }
  }

  Result<std::string> text = run.slots.finish();
  if (!text) {
    // Better an empty file than a text that is not what was received.
    log::loggErrorMessage(log, text.error().text);
    return job::writeResultFile(jobFolder, {});
  }
  return job::writeResultFile(jobFolder, *text);
}

}  // namespace jsonbatch::batch
