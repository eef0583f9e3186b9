#include "batch/job_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "batch/request_build.h"
#include "batch/run_passes.h"
#include "job/job_file.h"
#include "job/result_file.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "transport/address.h"
#include "transport/http_engine.h"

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
};

Result<Job> readJob(const platform::Walked<platform::Folder>& jobFolder,
                    const std::filesystem::path& jobFolderPath) {
  Result<job::jsonStruct> file =
      job::openJSON(jobFolder, jobFolderPath / job::jobFileName);
  if (!file) {
    return errWrap(file.error(), "callTessvan",
                   "jsonStruct, err = openJSON(uuid + \"/data.json\")");
  }
  Result<std::vector<json::Value>> requests =
      job::requestList(std::move(file->Data));
  if (!requests) return requests.error();
  Job read;
  read.requests = std::move(*requests);
  read.url = std::string(job::prefHTTP(file->Ssl)) + file->BaseURL + file->Url;
  read.method = std::move(file->Method);
  for (char& c : read.method) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  read.login = std::move(file->Login);
  read.password = std::move(file->Password);
  read.headers = std::move(file->Headers);
  read.connPool = file->ConnPool;
  read.errlist = std::move(file->Errlist);
  read.origResp = job::isOrigResp(file->OrigResp);
  return read;
}

// Writes result.json: the slots as they stand, or nothing at all when one
// of them could not be encoded. Failures are logged, not returned: the run
// happened, and its caller learns of them from the log.
void writeResult(const platform::Folder& jobFolder, ResultSlots& result,
                 log::ErrorLog& log) {
  if (const std::optional<Failure>& failure = result.encodingFailure()) {
    log::loggErrorMessage(
        log, errWrap(*failure, "callTessvan",
                     "responseJSON, err = encodeResult(dataToMarshal)")
                 .text);
  }
  Result<job::ResultFile> file = job::ResultFile::open(jobFolder);
  Result<void> written = file ? Result<void>() : Result<void>(file.error());
  // Written slot by slot, each released as it goes, so the run never holds
  // the result twice.
  if (written && !result.encodingFailure()) {
    written = result.finish(
        [&](std::string_view piece) { return file->write(piece); });
  }
  if (written) written = file->close();
  if (!written) {
    log::loggErrorMessage(
        log, errWrap(written.error(), "callTessvan",
                     "err = writeResultFile(jobFolder, prettyJSON)")
                 .text);
  }
}

// Sends every element until each slot is filled. The engine, and every
// connection it kept, is gone when this returns: their descriptors are
// free again for the result file, even where a run used nearly all the
// process may open. A failure means nothing was sent.
Result<void> sendAll(RunState& run, const RunOptions& options,
                     log::ErrorLog& log) {
  Result<transport::CurlGlobal> curl = transport::CurlGlobal::init();
  if (!curl) return curl.error();
  transport::HttpEngineOptions engineOptions;
  engineOptions.idleLimit = options.idleLimit;
  engineOptions.connectionsPerHost =
      static_cast<long>(std::min(run.throttle.limit.load(), run.mostInFlight));
  engineOptions.mostConnections = static_cast<long>(run.mostInFlight);
  engineOptions.network = transport::networkEnvironmentFromProcess();
  Result<transport::HttpEngine> engine =
      transport::HttpEngine::create(*curl, engineOptions);
  if (!engine) return engine.error();
  runPasses(run, *engine, log, options.progress);
  return {};
}

}  // namespace

Result<void> callTessvan(const std::filesystem::path& absPath,
                         const std::string& uuid, log::ErrorLog& log,
                         const RunOptions& options) {
  const std::filesystem::path jobFolderPath =
      platform::joinClean(absPath, uuid);
  // Nothing outside the base folder is read or written on a job's behalf.
  if (platform::placeWithin(absPath, jobFolderPath) ==
      platform::Placement::kOutside) {
    return fail(
        fmt::format("job folder \"{}\" is outside the base folder", uuid));
  }
  // The job is read and its result written through this one open folder:
  // renaming folders while the run goes on cannot send the result
  // elsewhere. No link may stand on the way to it; the job folder itself
  // may be one, placed by whoever keeps the base folder.
  platform::Walked<platform::Folder> jobFolder = platform::openInBase(
      absPath, jobFolderPath, platform::LastName::kFolderOrLink);
  Result<Job> job = readJob(jobFolder, jobFolderPath);
  if (!job) return job.error();
  // No number of requests in flight can be negative; taking such a limit
  // for another would be guessing what the job meant.
  if (job->connPool < 0) {
    return fail(
        fmt::format("connPool must not be negative: {}", job->connPool));
  }

  RunState run;
  run.requests = std::move(job->requests);
  // The records go to result.json, which is no place for a password the
  // address may carry.
  run.url = transport::maskPassword(job->url);
  run.errlist = std::move(job->errlist);
  run.origResp = job->origResp;
  run.throttle.limit = job->connPool == 0 ? 50 : job->connPool;
  run.result = ResultSlots(run.requests.size(), run.origResp);
  run.shared = makeRequestTemplate(std::move(job->method), std::move(job->url),
                                   job->login, job->password, job->headers);

  run.mostInFlight = mostInFlight(platform::openFileLimit());

  Result<void> sent = sendAll(run, options, log);
  if (!sent) return sent.error();
  // The job was read through the folder, so it is open.
  writeResult(*jobFolder, run.result, log);
  return {};
}

}  // namespace jsonbatch::batch
