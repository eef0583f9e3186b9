#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "log/failure.h"
#include "transport/http_environment.h"
#include "transport/http_types.h"

namespace jsonbatch::transport {

// libcurl's process-wide set-up, held by the owner of main for the whole
// run. Engines ask for one, so none can exist before it or outlive it
// unnoticed.
class CurlGlobal {
 public:
  static Result<CurlGlobal> init();
  CurlGlobal(CurlGlobal&& other) noexcept;
  CurlGlobal& operator=(CurlGlobal&&) = delete;
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
  ~CurlGlobal();

 private:
  CurlGlobal() = default;
  bool owned_ = false;
};

struct HttpEngineOptions {
  // An exchange that receives no byte for this long fails with "i/o
  // timeout" rather than hang the run.
  std::chrono::milliseconds idleLimit = std::chrono::minutes(5);
  std::chrono::milliseconds connectLimit = std::chrono::seconds(30);
  // Connections kept per host; the run sets it to its concurrency limit.
  long connectionsPerHost = 8;
  NetworkEnvironment network;
};

// Runs many HTTP exchanges at once on the calling thread. It knows nothing
// of jobs: a request goes in with the caller's tag, and (tag, outcome) comes
// out when the exchange, redirects included, has ended.
class HttpEngine {
 public:
  static Result<HttpEngine> create(const CurlGlobal& global,
                                   HttpEngineOptions options);
  HttpEngine(HttpEngine&& other) noexcept;
  HttpEngine& operator=(HttpEngine&& other) noexcept;
  HttpEngine(const HttpEngine&) = delete;
  HttpEngine& operator=(const HttpEngine&) = delete;
  ~HttpEngine();

  // Never fails here: a request that cannot be sent completes with a
  // failure at the next wait, and nothing of it reaches the wire.
  void start(HttpRequest request, std::uint64_t tag);

  // Started and not yet handed back by waitForCompletions.
  std::size_t inFlight() const;

  // Only between batches: fails while anything is in flight.
  Result<void> setConnectionsPerHost(long limit);

  // Takes back the memory of a body the caller is done with, for a later
  // response to be received into: a fresh buffer per response would take a
  // page fault for every few kilobytes of a large body.
  void reuseBody(std::string body);

  // Blocks until at least one exchange has ended, then appends every ended
  // one to `completed`. Returns at once when nothing is in flight.
  void waitForCompletions(std::vector<HttpCompletion>& completed);

  struct State;

 private:
  explicit HttpEngine(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace jsonbatch::transport
