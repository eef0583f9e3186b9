// Decodes arbitrary bytes as a job file and derives the run's settings from
// it, and checks what must hold whatever the input:
//
// - both steps end in a value or a failure with a text, never a crash or an
//   exception;
// - a failure to decode names the file, or is the reader's own;
// - settings that come out are usable as they stand: an address with a
//   scheme, an upper-case method, a concurrency limit from 1 to the cap, and
//   one request per element of a "data" list, or the one "data" object.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "job/job_file.h"
#include "json_fuzz_support.h"

namespace {

using namespace jsonbatch;
using fuzz::check;

constexpr std::string_view kJobFile = "fuzz/data.json";

// What "data" will give the run, read before the settings take it over.
struct DataShape {
  bool usable = false;
  std::size_t requests = 0;
};

DataShape shapeOf(const json::Value& data) {
  if (data.is_array()) return {true, data.get_array().size()};
  if (data.is_object()) return {true, 1};
  return {};
}

void checkSettings(const job::JobSettings& settings, const DataShape& data) {
  check(settings.url.find("://") != std::string::npos,
        "the address has no scheme");
  for (char c : settings.method) {
    check(c < 'a' || c > 'z', "the method is not upper case");
  }
  check(settings.connPool >= 1 && settings.connPool <= 100000,
        "the concurrency limit is out of range");
  check(settings.requests.size() == data.requests,
        "the requests are not one per element");
}

void runOne(std::string_view text) {
  Result<job::jsonStruct> job = job::decodeJobText(text, kJobFile);
  if (!job) {
    const std::string& failure = job.error().text;
    check(failure.starts_with("invalid JSON string: ") ||
              failure.starts_with("decode " + std::string(kJobFile) + ": "),
          "a decoding failure neither names the file nor is the reader's");
    return;
  }
  const DataShape data = shapeOf(job->data);
  const bool negativePool = job->connPool < 0;
  Result<job::JobSettings> settings = job::jobSettings(std::move(*job));
  if (!settings) {
    check(!settings.error().text.empty(), "a failure has no text");
    check(negativePool || !data.usable,
          "settings failed for a usable job: " + settings.error().text);
    return;
  }
  check(!negativePool && data.usable, "settings came out of an unusable job");
  checkSettings(*settings, data);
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
