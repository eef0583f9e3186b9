#include "batch/job_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "batch/answer_pool.h"
#include "batch/request_build.h"
#include "batch/run_journal.h"
#include "batch/run_passes.h"
#include "job/job_file.h"
#include "job/result_file.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "transport/address.h"
#include "transport/http_engine.h"
#include "transport/rate_limit_fields.h"

namespace jsonbatch::batch {

namespace {

// The parts of the job a run works from, read and checked before anything
// is created or sent.
struct Job {
  std::vector<json::Value> requests;
  std::string url;
  std::string method;
  std::string login;
  std::string password;
  std::map<std::string, std::string> headers;
  std::int64_t connPool = 0;
  std::vector<std::string> errlist;
  bool origResp = false;
  RateSettings rate;
  job::JobDigest digest;
};

Result<Job> readJob(const platform::Walked<platform::Folder>& jobFolder,
                    const std::filesystem::path& jobFolderPath,
                    const RunOptions& options) {
  Result<job::jsonStruct> file =
      job::openJSON(jobFolder, jobFolderPath / job::jobFileName);
  if (!file) {
    return errWrap(file.error(), "callTessvan",
                   "jsonStruct, err = openJSON(uuid + \"/data.json\")");
  }
  if (options.unknownMembers && !file->unknownMembers.empty()) {
    options.unknownMembers(file->unknownMembers);
  }
  if (!job::holdsRequests(file->Data)) {
    return fail(
        "Cannot read request from JSON \n func: callTessvan desc: requests, "
        "err = requestList(std::move(job.Data))");
  }
  Result<std::vector<json::Value>> requests =
      job::requestList(std::move(file->Data));
  if (!requests) return requests.error();
  Job read;
  read.requests = std::move(*requests);
  read.url = std::string(job::prefHTTP(file->Ssl)) + file->BaseURL + file->Url;
  read.method = ascii::upperCase(file->Method);
  read.login = std::move(file->Login);
  read.password = std::move(file->Password);
  read.headers = std::move(file->Headers);
  read.connPool = file->ConnPool;
  read.errlist = std::move(file->Errlist);
  read.origResp = job::isOrigResp(file->OrigResp);
  read.digest = file->digest;
  read.rate.maxRate = file->MaxRate;
  read.rate.adaptive = file->Adaptive;
  read.rate.maxTries = file->MaxTries.value_or(kDefaultMaxTries);
  if (file->MaxWait) {
    // Past a day a wait is no pause but a job for another day; the clock's
    // range is far beyond that, and the bound keeps it so.
    constexpr double kLongestWait = 86400;
    read.rate.maxWait = std::chrono::duration_cast<RateClock::duration>(
        std::chrono::duration<double>(std::min(*file->MaxWait, kLongestWait)));
  }
  return read;
}

// Writes result.json: the slots as they stand, each one that memory could
// not hold as a record that says so. Failures are logged, not returned:
// the run happened, and its caller learns of them from the log; the old
// result.json then stays as it was. True when written.
bool writeResult(const platform::Folder& jobFolder, ResultSlots& result,
                 log::ErrorLog& log) {
  Result<job::ResultFile> file = job::ResultFile::open(jobFolder);
  Result<void> written = file ? Result<void>() : Result<void>(file.error());
  // Written slot by slot, each released as it goes, so the run never holds
  // the result twice.
  if (written) {
    written = result.finish(
        [&](std::string_view piece) { return file->write(piece); },
        poolThreadCount());
  }
  if (written) written = file->commit();
  if (!written) {
    log::loggErrorMessage(
        log, errWrap(written.error(), "callTessvan",
                     "err = writeResultFile(jobFolder, prettyJSON)")
                 .text);
  }
  if (const std::size_t unkept = result.unkeptCount(); unkept != 0) {
    log::loggErrorMessage(
        log, fmt::format("{} of {} slots could not be kept whole for want of "
                         "memory: each holds a record that says what it "
                         "could not hold",
                         unkept, result.size()));
  }
  return written.has_value();
}

// Fills the slots a journal of the job holds from a run that stopped or
// died, and logs how many.
CarriedOver carryOn(RunJournal& journal, RunState& run, log::ErrorLog& log) {
  // Reading again is safe; a POST the service may have received is not
  // sent twice.
  const bool resend = run.shared.method == "GET";
  const CarriedOver carried = journal.carryOn(
      run.result, run.requests.size(), resend, [&run](std::size_t k) {
        return unfinishedRecord(run, k, kAbandonedReason);
      });
  if (carried.taken == 0 && carried.givenUp == 0 && carried.sentAgain == 0) {
    return carried;
  }
  std::string message =
      fmt::format("Carried on from {}: {} of {} elements taken from it",
                  journal.path().string(), carried.taken, run.requests.size());
  if (carried.givenUp != 0) {
    message += fmt::format(
        ", {} in flight when it stopped recorded as such, the service may "
        "have received them",
        carried.givenUp);
  }
  if (carried.sentAgain != 0) {
    message += fmt::format(", {} in flight when it stopped sent again",
                           carried.sentAgain);
  }
  log::loggErrorMessage(log, message);
  return carried;
}

// One entry for a run that was asked to stop, after result.json: the
// records in it say which elements, and this says why.
void logInterruption(log::ErrorLog& log, const std::string& what,
                     const PassesEnd& end, std::size_t elements) {
  std::string message =
      fmt::format("Run interrupted by {}: {} of {} elements not sent", what,
                  end.notSent, elements);
  if (end.abandoned != 0) {
    message += fmt::format(", {} given up in flight", end.abandoned);
  }
  log::loggErrorMessage(
      log, errWrap(fail(std::move(message)), "callTessvan",
                   "end = runPasses(run, *engine, log, progress, stop)")
               .text);
}

// The records of elements the run did not finish are records as the
// others are, in result.json and here alike, and are named besides.
RunEnd summarise(const RunState& run, const PassesEnd& passes,
                 std::size_t carriedGivenUp, std::int64_t firstLimit) {
  RunEnd end;
  end.elements = run.requests.size();
  end.records = run.result.recordCount();
  end.answers = run.result.filledCount() - end.records;
  end.givenUp = passes.abandoned + carriedGivenUp;
  constexpr std::size_t kReasonsShown = 5;
  end.reasons = run.result.commonReasons(kReasonsShown);
  end.firstLimit = firstLimit;
  end.limit = passes.limit != 0 ? passes.limit : run.throttle.limit();
  end.paced = run.rate.adaptive || run.rate.maxRate > 0;
  end.passes = passes;
  return end;
}

// Sends every element until each slot is filled. The engine, and every
// connection it kept, is gone when this returns: their descriptors are
// free again for the result file, even where a run used nearly all the
// process may open. A failure means nothing was sent.
Result<PassesEnd> sendAll(RunState& run, const RunSetup& setup,
                          const RunOptions& options, log::ErrorLog& log) {
  transport::HttpEngineOptions engineOptions;
  engineOptions.idleLimit = options.idleLimit;
  engineOptions.connectionsPerHost =
      static_cast<long>(std::min(run.throttle.limit(), run.mostInFlight));
  engineOptions.mostConnections = static_cast<long>(run.mostInFlight);
  engineOptions.network = setup.network;
  // A run that learns its rate reads what services say of their limits.
  if (run.rate.adaptive) {
    engineOptions.keptHeaders.assign(transport::kRateLimitFieldNames.begin(),
                                     transport::kRateLimitFieldNames.end());
  }
  Result<transport::HttpEngine> engine =
      transport::HttpEngine::create(setup.curl, engineOptions);
  if (!engine) return engine.error();
  return runPasses(run, *engine, log, options.progress, options.stop);
}

}  // namespace

Result<void> callTessvan(const std::filesystem::path& absPath,
                         const std::string& uuid, log::ErrorLog& log,
                         const RunSetup& setup, const RunOptions& options) {
  const std::filesystem::path jobFolderPath =
      platform::joinClean(absPath, uuid);
  // Nothing outside the base folder is read or written on a job's behalf.
  if (platform::containmentIn(absPath, jobFolderPath) ==
      platform::Containment::outside) {
    return fail(
        fmt::format("job folder \"{}\" is outside the base folder", uuid));
  }
  // The job is read and its result written through this one open folder:
  // renaming folders while the run goes on cannot send the result
  // elsewhere. No link may stand on the way to it; the job folder itself
  // may be one, placed by whoever keeps the base folder.
  platform::Walked<platform::Folder> jobFolder = platform::openInBase(
      absPath, jobFolderPath, platform::LastName::folderOrLink);
  Result<Job> job = readJob(jobFolder, jobFolderPath, options);
  if (!job) return job.error();
  // No number of requests in flight can be negative; taking such a limit
  // for another would be guessing what the job meant.
  if (job->connPool < 0) {
    return fail(
        fmt::format("connPool must not be negative: {}", job->connPool));
  }

  // Taken before anything is sent: a second run of the job fails here, and
  // a folder that cannot keep the journal could not keep the answers.
  Result<std::unique_ptr<RunJournal>> journal =
      RunJournal::take(*jobFolder, uuid, job->digest, log);
  if (!journal) return journal.error();

  RunState run;
  run.requests = std::move(job->requests);
  // The records go to result.json, which is no place for a password the
  // address may carry.
  run.url = transport::maskPassword(job->url);
  run.errlist = std::move(job->errlist);
  run.origResp = job->origResp;
  run.rate = job->rate;
  run.throttle.startAt(job->connPool);
  run.result = ResultSlots(run.requests.size(), run.origResp, run.url);
  run.shared = makeRequestTemplate(std::move(job->method), std::move(job->url),
                                   job->login, job->password, job->headers);

  run.mostInFlight = mostInFlight(platform::openFileLimit());

  const CarriedOver carried = carryOn(**journal, run, log);
  run.journal = &(*journal)->writer();

  const std::int64_t firstLimit = run.throttle.limit();
  Result<PassesEnd> passes = sendAll(run, setup, options, log);
  run.journal = nullptr;
  (*journal)->endWriting();
  if (!passes) return passes.error();
  // The job was read through the folder, so it is open.
  const bool written = writeResult(*jobFolder, run.result, log);
  // Also when the request came only after the last answer: the caller is
  // told of it by how the process ends, and the log says why.
  const bool interrupted =
      options.stop != nullptr && options.stop->count() != 0;
  // Done: nothing left for a later run to carry on with. A run that
  // stopped keeps its journal, so that the next one sends the rest; one
  // whose result.json failed keeps it, so that the next one writes it
  // without sending anything again.
  if (written && !passes->stopped && !interrupted) (*journal)->remove(log);
  if (interrupted) {
    logInterruption(log, options.stop->what(), *passes, run.requests.size());
  }
  if (options.finished) {
    RunEnd end = summarise(run, *passes, carried.givenUp, firstLimit);
    if (interrupted) end.interruption = options.stop->what();
    end.resultPath = platform::joinClean(jobFolderPath, job::resultFileName);
    end.resultWritten = written;
    options.finished(end);
  }
  return {};
}

}  // namespace jsonbatch::batch
