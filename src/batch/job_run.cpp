#include "batch/job_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/memory_resource.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/storage_ptr.hpp>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "batch/error_records.h"
#include "batch/request_build.h"
#include "batch/response_checks.h"
#include "batch/result_assembly.h"
#include "job/job_file.h"
#include "job/result_file.h"
#include "json/reader.h"
#include "platform/paths.h"
#include "transport/http_engine.h"

namespace jsonbatch::batch {
namespace {

bool isSuccessStatus(int code) { return code >= 200 && code < 300; }

// Passes allocations on to the default resource and counts their bytes.
class CountingResource final : public boost::json::memory_resource {
 public:
  std::size_t allocated() const { return allocated_; }

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    void* block = upstream_->allocate(bytes, alignment);
    allocated_ += bytes;
    return block;
  }
  void do_deallocate(void* block, std::size_t bytes,
                     std::size_t alignment) override {
    upstream_->deallocate(block, bytes, alignment);
  }
  bool do_is_equal(
      const boost::json::memory_resource& other) const noexcept override {
    return this == &other;
  }

  boost::json::storage_ptr upstream_;
  std::size_t allocated_ = 0;
};

// Memory for decoding answers, kept from one answer to the next. A fresh
// arena per answer gets new pages from the system, and takes a fault on
// each, for every large answer; this one starts in pages already touched
// and grows to what the largest answer so far needed.
class DecodeMemory {
 public:
  // Decodes `text` into an arena over the kept buffer and hands the value
  // to `use`; the value is gone once `use` returns.
  template <typename Use>
  void decode(std::string_view text, Use&& use) {
    CountingResource overflow;
    {
      boost::json::monotonic_resource arena(buffer_.get(), size_, &overflow);
      std::forward<Use>(use)(
          json::readJson(text, boost::json::storage_ptr(&arena)));
    }
    if (overflow.allocated() != 0) grow(size_ + overflow.allocated());
  }

 private:
  // Beyond this, an answer decodes partly in memory of its own, as every
  // answer did without a kept buffer: one huge answer does not keep its
  // size for the rest of the run.
  static constexpr std::size_t kLargestKept = std::size_t{32} << 20;

  void grow(std::size_t wanted) {
    std::size_t size = std::min(wanted, kLargestKept);
    if (size <= size_) return;
    buffer_.reset();
    size_ = 0;
    buffer_.reset(new (std::nothrow) unsigned char[size]);
    if (buffer_) size_ = size;
  }

  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t size_ = 0;
};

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
  DecodeMemory decodeMemory;
};

// A failure of one element: a record in its slot, or nothing when it
// activated the throttle, which leaves the slot open for the next pass.
void recordFailure(Run& run, std::size_t index, std::string_view statusText,
                   std::string_view failureText) {
  std::optional<job::errorStruct> record = getErrorStructure(
      run.throttle, run.log, run.settings.errlist, statusText, failureText);
  if (record) run.slots.fill(index, job::Slot(std::move(*record)));
}

// What a response that arrived whole comes to, its body decoded or not.
void takeAnswer(Run& run, std::size_t index,
                const transport::HttpResponse& response,
                Result<json::Value>& answer) {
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

// What the worker does with a finished exchange.
void takeOutcome(Run& run, std::size_t index, transport::HttpOutcome& outcome) {
  if (outcome.failed()) {
    std::string_view status =
        outcome.response ? std::string_view(outcome.response->statusText)
                         : std::string_view();
    recordFailure(run, index, status, outcome.failure);
    return;
  }
  transport::HttpResponse& response = *outcome.response;
  // Decoded into an arena that is dropped whole once the slot is written,
  // which is both the fastest way to build the value and to free it.
  run.decodeMemory.decode(response.body, [&](Result<json::Value> answer) {
    takeAnswer(run, index, response, answer);
  });
}

// Sends every open slot once, in element order, never more than the limit
// at a time. Returns early, with nothing in flight, when the throttle was
// signalled: the caller halves the limit and starts another pass.
void runPass(Run& run, transport::HttpEngine& engine) {
  std::vector<std::size_t> open = run.slots.openIndexes();
  std::vector<transport::HttpCompletion> completed;
  std::size_t next = 0;
  while (next < open.size() || engine.inFlight() != 0) {
    while (!run.throttle.throttlePending && next < open.size() &&
           engine.inFlight() < static_cast<std::size_t>(run.throttle.limit)) {
      std::size_t index = open[next++];
      if (!run.shared) {
        recordFailure(run, index, {}, run.shared.error().text);
        continue;
      }
      Result<transport::HttpRequest> request =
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
    for (transport::HttpCompletion& completion : completed) {
      takeOutcome(run, static_cast<std::size_t>(completion.tag),
                  completion.outcome);
      if (completion.outcome.response) {
        engine.reuseBody(std::move(completion.outcome.response->body));
      }
    }
  }
}

}  // namespace

Result<void> callTessvan(const std::filesystem::path& absPath,
                         const std::string& uuid, log::ErrorLog& log,
                         const RunOptions& options) {
  const std::filesystem::path jobFolder = platform::joinClean(absPath, uuid);
  if (platform::placeWithin(absPath, jobFolder) ==
      platform::Placement::kOutside) {
    return fail(
        fmt::format("job folder \"{}\" is outside the base folder", uuid));
  }
  Result<job::jsonStruct> job =
      job::openJSON(jobFolder / std::string(job::jobFileName));
  if (!job) return job.error();
  Result<job::JobSettings> settings = job::jobSettings(std::move(*job));
  if (!settings) return settings.error();

  Run run{std::move(*settings), fail(""), {}, {}, log, {}};
  // A method or address that cannot work fails every element alike; each
  // gets its record, as any other failure to build its request would.
  run.shared = makeRequestStruct(run.settings);
  run.throttle.limit = run.settings.connPool;
  run.slots = ResultSlots(run.settings.requests.size(), run.settings.origResp);

  Result<transport::CurlGlobal> curl = transport::CurlGlobal::init();
  if (!curl) return curl.error();
  transport::HttpEngineOptions engineOptions;
  engineOptions.idleLimit = options.idleLimit;
  engineOptions.connectionsPerHost = run.throttle.limit;
  engineOptions.network = transport::networkEnvironmentFromProcess();
  Result<transport::HttpEngine> engine =
      transport::HttpEngine::create(*curl, engineOptions);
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

  if (const std::optional<Failure>& failure = run.slots.encodingFailure()) {
    // Better an empty file than a text that is not what was received.
    log::loggErrorMessage(log, failure->text);
    return job::writeResultFile(jobFolder, {});
  }
  // Written slot by slot, each released as it goes, so the run never holds
  // the result twice.
  Result<job::ResultFile> file = job::ResultFile::open(jobFolder);
  if (!file) return file.error();
  Result<void> written = run.slots.finish(
      [&](std::string_view piece) { return file->write(piece); });
  if (!written) return written;
  return file->close();
}

}  // namespace jsonbatch::batch
