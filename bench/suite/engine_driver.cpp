// Runs a list of requests through the exchange engine the way a job run
// will: at most N in flight, every answer decoded, all results written in
// list order as one indented JSON array. The comparison suite times it
// against other clients doing the same work.
//
//   engine_driver --limit N --requests FILE --output FILE
//
// FILE of requests: one request a line, "METHOD<TAB>URL<TAB>BODY", where the
// body may be empty. A compact JSON body holds no raw tab or line break, so
// the split is unambiguous.
//
// A failed exchange, a status other than 2xx or an answer that is not JSON
// becomes {"failure": "..."} in its place, and the exit status is then 1, so
// a suite run that measured failures does not pass for a good one.

#include <boost/json/monotonic_resource.hpp>
#if __has_include(<malloc.h>)
#include <malloc.h>
#endif
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "batch/http_engine.h"
#include "batch/http_types.h"
#include "job/json_reader.h"
#include "job/json_value.h"
#include "job/json_writer.h"
#include "log/failure.h"

namespace {

using jsonbatch::fail;
using jsonbatch::Result;
using jsonbatch::batch::HttpCompletion;
using jsonbatch::batch::HttpEngine;
using jsonbatch::batch::HttpRequest;

struct Options {
  std::size_t limit = 0;
  std::string requestsPath;
  std::string outputPath;
};

Result<Options> parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view name = argv[i];
    std::string_view value = argv[i + 1];
    if (name == "--limit") {
      auto [end, error] = std::from_chars(
          value.data(), value.data() + value.size(), options.limit);
      if (error != std::errc() || end != value.data() + value.size()) {
        return fail("--limit needs a positive whole number");
      }
    } else if (name == "--requests") {
      options.requestsPath = value;
    } else if (name == "--output") {
      options.outputPath = value;
    } else {
      return fail("unknown option " + std::string(name));
    }
  }
  if (argc % 2 != 1 || options.limit == 0 || options.requestsPath.empty() ||
      options.outputPath.empty()) {
    return fail("usage: engine_driver --limit N --requests FILE --output FILE");
  }
  return options;
}

Result<std::vector<HttpRequest>> readRequests(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open " + path);
  std::vector<HttpRequest> requests;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::size_t first = line.find('\t');
    std::size_t second =
        first == std::string::npos ? first : line.find('\t', first + 1);
    if (second == std::string::npos) {
      return fail(path + ": line " + std::to_string(requests.size() + 1) +
                  " is not METHOD<TAB>URL<TAB>BODY");
    }
    HttpRequest request;
    request.method = line.substr(0, first);
    request.url = line.substr(first + 1, second - first - 1);
    request.body = line.substr(second + 1);
    if (!request.body.empty()) {
      request.headers.push_back({"Content-Type", "application/json"});
    }
    requests.push_back(std::move(request));
  }
  return requests;
}

// Writes each element's text as soon as every element before it is written,
// so a run holds decoded answers only briefly and texts only while they wait
// for a slower predecessor: peak memory stays near the bytes received rather
// than a multiple of them.
class OrderedArrayWriter {
 public:
  OrderedArrayWriter(std::FILE* file, std::size_t count)
      : file_(file), pending_(count), ready_(count, false) {}

  // `text` is the caller's to reuse: it is written at once when its turn has
  // come, and copied only when it must wait.
  void put(std::size_t index, const std::string& text) {
    if (index != next_) {
      pending_[index] = text;
      ready_[index] = true;
      return;
    }
    write(text);
    while (next_ < ready_.size() && ready_[next_]) {
      write(pending_[next_]);
      std::string().swap(pending_[next_ - 1]);
    }
  }

  void finish() {
    std::string tail = ready_.empty() ? "[" : "";
    jsonbatch::json::appendLineBreak(tail, 0);
    tail += "]\n";
    std::fwrite(tail.data(), 1, tail.size(), file_);
  }

 private:
  void write(const std::string& element) {
    std::string piece = next_ == 0 ? "[" : ",";
    jsonbatch::json::appendLineBreak(piece, 1);
    std::fwrite(piece.data(), 1, piece.size(), file_);
    std::fwrite(element.data(), 1, element.size(), file_);
    ready_[next_] = true;
    ++next_;
  }

  std::FILE* file_;
  std::vector<std::string> pending_;
  std::vector<bool> ready_;
  std::size_t next_ = 0;
};

std::string failureText(std::string_view failure) {
  std::string text = "{";
  jsonbatch::json::appendLineBreak(text, 2);
  text += "\"failure\": ";
  jsonbatch::json::appendString(text, failure);
  jsonbatch::json::appendLineBreak(text, 1);
  text += "}";
  return text;
}

// Replaces `text` with the indented text of one answer, or of its failure;
// false for a failure.
bool resultText(const jsonbatch::batch::HttpOutcome& outcome,
                std::string& text) {
  text.clear();
  if (outcome.failed()) {
    text = failureText(outcome.failure);
    return false;
  }
  const auto& response = *outcome.response;
  if (response.statusCode < 200 || response.statusCode > 299) {
    text = failureText(response.statusText);
    return false;
  }
  // One arena per answer: decoding allocates from it alone and the whole
  // tree goes in one release instead of node by node.
  boost::json::monotonic_resource arena;
  Result<jsonbatch::json::Value> value =
      jsonbatch::json::readJson(response.body, &arena);
  if (!value) {
    text = failureText(value.error().text);
    return false;
  }
  Result<void> written = jsonbatch::json::writeIndented(text, *value, 1);
  if (!written) {
    text = failureText(written.error().text);
    return false;
  }
  return true;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

Result<bool> run(const Options& options) {
  Result<std::vector<HttpRequest>> requests =
      readRequests(options.requestsPath);
  if (!requests) return requests.error();

  Result<jsonbatch::batch::CurlGlobal> global =
      jsonbatch::batch::CurlGlobal::init();
  if (!global) return global.error();
  jsonbatch::batch::HttpEngineOptions engineOptions;
  engineOptions.connectionsPerHost = static_cast<long>(options.limit);
  Result<HttpEngine> engine = HttpEngine::create(*global, engineOptions);
  if (!engine) return engine.error();

  std::unique_ptr<std::FILE, FileCloser> file(
      std::fopen(options.outputPath.c_str(), "wb"));
  if (!file) return fail("cannot create " + options.outputPath);
  OrderedArrayWriter writer(file.get(), requests->size());

  bool allGood = true;
  std::string text;
  std::vector<HttpCompletion> completed;
  std::size_t next = 0;
  std::size_t done = 0;
  while (done < requests->size()) {
    while (next < requests->size() && engine->inFlight() < options.limit) {
      engine->start(std::move((*requests)[next]), next);
      ++next;
    }
    completed.clear();
    engine->waitForCompletions(completed);
    for (HttpCompletion& completion : completed) {
      allGood = resultText(completion.outcome, text) && allGood;
      writer.put(static_cast<std::size_t>(completion.tag), text);
      ++done;
    }
  }
  writer.finish();
  if (std::fflush(file.get()) != 0 || std::ferror(file.get())) {
    return fail("cannot write " + options.outputPath);
  }
  return allGood;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef M_MMAP_THRESHOLD
  // Answers of a megabyte and their decoded trees are allocated and freed
  // over and over; above glibc's default threshold each one is a fresh mmap
  // whose every page faults in again. Kept in the heap, the pages are reused.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
#endif
  Result<Options> options = parseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr, "engine_driver: %s\n", options.error().text.c_str());
    return 2;
  }
  Result<bool> outcome = run(*options);
  if (!outcome) {
    std::fprintf(stderr, "engine_driver: %s\n", outcome.error().text.c_str());
    return 2;
  }
  return *outcome ? 0 : 1;
}
