#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/failure.h"
#include "transport/http_environment.h"
#include "transport/http_types.h"
#include "transport/transport.h"
#include "version.h"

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
  // An exchange that moves less than a kilobyte in this long, received or
  // sent, fails with "i/o timeout" rather than hang the run: one that moves
  // nothing at all, and one that trickles its headers or body.
  std::chrono::milliseconds idleLimit = std::chrono::minutes(5);
  std::chrono::milliseconds connectLimit = std::chrono::seconds(30);
  // A TLS handshake that has not ended this long after its connection was
  // made fails with "tls: handshake timeout".
  std::chrono::milliseconds handshakeLimit = std::chrono::seconds(10);
  // Sent with every request that does not set a User-Agent of its own.
  std::string userAgent = std::string("jsonbatch/") + kVersion;
  // Connections kept per host; the run sets it to its concurrency limit.
  long connectionsPerHost = 8;
  // Connections open at once, to every host together, kept ones included;
  // 0 for no bound. Each holds a file descriptor.
  long mostConnections = 0;
  // Names of the header fields each response hands back (HttpResponse::
  // headers), matched in any letter case. Empty, a header line costs no
  // more than reading the status and Location needs.
  std::vector<std::string> keptHeaders;
  NetworkEnvironment network;
};

// Runs many HTTP exchanges at once on the calling thread. It knows nothing
// of jobs: a request goes in with the caller's tag, and (tag, outcome) comes
// out when the exchange, redirects included, has ended.
class HttpEngine final : public Transport {
 public:
  static Result<HttpEngine> create(const CurlGlobal& global,
                                   HttpEngineOptions options);
  HttpEngine(HttpEngine&& other) noexcept;
  HttpEngine& operator=(HttpEngine&& other) noexcept;
  HttpEngine(const HttpEngine&) = delete;
  HttpEngine& operator=(const HttpEngine&) = delete;
  ~HttpEngine() override;

  // A POST goes out once: when a kept connection turns out dead after its
  // body was sent, the exchange fails rather than sending it again, since
  // the service may have acted on it. An address without a host fails
  // before anything is sent.
  void start(HttpRequest request, std::uint64_t tag) override;
  std::size_t inFlight() const override;
  using Transport::waitForCompletions;
  void waitForCompletions(std::vector<HttpCompletion>& completed,
                          std::chrono::milliseconds atMost) override;
  // Ignored while anything is in flight.
  void setConnectionsPerHost(std::int64_t limit) override;
  void setBodySink(BodySink* sink) override;
  void abandonAll() override;
  void wakeUp() override;

  struct State;

 private:
  explicit HttpEngine(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace jsonbatch::transport
