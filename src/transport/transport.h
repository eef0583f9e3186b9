#pragma once

// What the job run needs from HTTP: exchanges started with a tag and handed
// back with it when they end. The engine over libcurl is the one the program
// uses; tests of the run give their own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "transport/http_types.h"

namespace jsonbatch::transport {

// Takes the bodies of final responses piece by piece as they arrive, on the
// thread that waits for completions; the response handed back then has an
// empty body. Bodies of redirects never reach it.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The next bytes of the body of exchange `tag`. False ends the exchange
  // at once: nothing more of its body is read, and it completes with its
  // response (status, no body) and a failure.
  virtual bool take(std::uint64_t tag, std::string_view piece) = 0;
  // What was taken for `tag` so far is not its body after all: a redirect
  // that said so only in its trailers. Its body starts again.
  virtual void abandon(std::uint64_t tag) = 0;

 protected:
  BodySink() = default;
  BodySink(const BodySink&) = default;
  BodySink& operator=(const BodySink&) = default;
};

class Transport {
 public:
  virtual ~Transport() = default;

  // Never fails here: a request that cannot be sent completes with a
  // failure at the next wait, and nothing of it reaches the wire.
  virtual void start(HttpRequest request, std::uint64_t tag) = 0;

  // Started and not yet handed back by waitForCompletions.
  virtual std::size_t inFlight() const = 0;

  // Blocks until at least one exchange has ended, or `atMost` has passed,
  // then appends every ended one to `completed`. Returns at once when
  // nothing is in flight.
  virtual void waitForCompletions(std::vector<HttpCompletion>& completed,
                                  std::chrono::milliseconds atMost) = 0;
  // The same without a bound.
  void waitForCompletions(std::vector<HttpCompletion>& completed) {
    waitForCompletions(completed, std::chrono::milliseconds::max());
  }

  // How many connections to one host to keep; called only while nothing is
  // in flight.
  virtual void setConnectionsPerHost(std::int64_t limit) = 0;

  // Bodies go to `sink` from now on, or are gathered whole in the response
  // again with nullptr; set while nothing is in flight. A transport that
  // cannot stream keeps gathering them whole.
  virtual void setBodySink(BodySink* /*sink*/) {}

  // Gives up every exchange in flight at once: none of them is handed back
  // or reaches the sink again, and each is cut off wherever it stood (its
  // connection closed, or on HTTP/2 its stream reset).
  virtual void abandonAll() = 0;

  // Makes a waitForCompletions under way on another thread return soon,
  // with or without completions, or the next one when none is. Safe to call
  // from any thread.
  virtual void wakeUp() {}

 protected:
  Transport() = default;
  Transport(const Transport&) = default;
  Transport& operator=(const Transport&) = default;
  Transport(Transport&&) = default;
  Transport& operator=(Transport&&) = default;
};

}  // namespace jsonbatch::transport
