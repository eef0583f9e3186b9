// Decodes arbitrary bytes as a job file, takes what the run takes from it,
// and checks what must hold whatever the input:
//
// - every step ends in a value or a failure with a text, never a crash or an
//   exception;
// - a failure to decode is "invalid JSON string: " with the whole input
//   (its secrets masked), or past 64 KB a few kilobytes of it ending in the
//   size and the reader's words, exactly when the input is not JSON, or a
//   reason with openJSON's context line;
// - the scheme is one of the two, and the request list has one request per
//   element of a "data" list, one for an object or the text "{}", none for
//   another text, and a failure for anything else;
// - the members that pace a run hold what the run may use: a rate that is
//   positive and finite or none, at least one try, a wait of 0 or more.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "job/job_file.h"
#include "job/password_mask.h"
#include "json/reader.h"
#include "json_fuzz_support.h"

namespace {

using namespace jsonbatch;
using fuzz::check;

// How many requests "data" must give, or -1 for none at all.
long expectedRequests(const json::Value& data) {
  if (data.is_array()) return static_cast<long>(data.get_array().size());
  if (data.is_object()) return 1;
  if (data.is_string()) return data.get_string() == "{}" ? 1 : 0;
  return -1;
}

void runOne(std::string_view text) {
  Result<job::jsonStruct> job = job::decodeJobText(text);
  if (!job) {
    const std::string& failure = job.error().text;
    const Result<json::Value, json::ReadFailure> read =
        json::readJsonRecord(text);
    const bool isJson =
        read.has_value() || read.error().fault == json::ReadFault::cannotHold;
    if (!isJson && text.size() <= job::kShownWhole) {
      check(failure == "invalid JSON string: " + job::maskSecrets(text),
            "a text that is not JSON fails otherwise: " + failure);
    } else if (!isJson) {
      check(failure.starts_with("invalid JSON string: ") &&
                failure.size() < std::size_t{24} << 10 &&
                failure.ends_with(" bytes in all, shown in part: " +
                                  read.error().failure.text + "]"),
            "a large text that is not JSON is shown otherwise: " +
                failure.substr(0, 200));
    } else {
      check(failure.find("\n (func: openJSON desc: ") != std::string::npos &&
                failure.ends_with(")"),
            "a decoding failure has no context: " + failure);
    }
    return;
  }
  const std::string_view scheme = job::prefHTTP(job->Ssl);
  check(scheme == "http://" || scheme == "https://", "an unknown scheme");
  check(job->Ssl.is_null() || !job->Ssl.is_int64(), "ssl holds an integer");
  (void)job::isOrigResp(job->OrigResp);

  check(job->MaxRate == 0 || (job->MaxRate > 0 && std::isfinite(job->MaxRate)),
        "a rate the run cannot keep to");
  check(!job->MaxTries || *job->MaxTries >= 1, "fewer than one try");
  check(!job->MaxWait || (*job->MaxWait >= 0 && !std::isnan(*job->MaxWait)),
        "a negative wait");

  const long expected = expectedRequests(job->Data);
  check(job::holdsRequests(job->Data) == (expected >= 0),
        "holdsRequests disagrees with the request list");
  Result<std::vector<json::Value>> requests =
      job::requestList(std::move(job->Data));
  if (expected < 0) {
    check(!requests.has_value() &&
              requests.error().text == "Cannot read request from JSON ",
          "data without requests gives a request list");
    return;
  }
  check(requests.has_value() && static_cast<long>(requests->size()) == expected,
        "the requests are not one per element");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  try {
    runOne(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception& exception) {
    fuzz::failCheck(std::string("exception: ") + exception.what());
  }
  return 0;
}
