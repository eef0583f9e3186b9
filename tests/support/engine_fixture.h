#pragma once

// The fixture of the exchange engine's tests against servers on loopback:
// an engine of the test's own options, driven as a job run drives it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "transport/http_engine.h"

namespace jsonbatch::test {

class HttpEngineTest : public ::testing::Test {
 protected:
  // An engine of an idle limit of 700 ms.
  void SetUp() override;

  // Starts `request` with the tag 7 and waits for its outcome.
  transport::HttpOutcome exchange(transport::HttpRequest request);

  // Runs every request keeping at most `limit` in flight, the way a job run
  // drives the engine; the outcomes come back in request order.
  std::vector<transport::HttpOutcome> exchangeAll(
      const std::vector<transport::HttpRequest>& requests, std::size_t limit);

  // Replaces the engine with one of this idle limit.
  void useIdleLimit(std::chrono::milliseconds idleLimit);

  // Replaces the engine with one made from `options`, but for the connect
  // limit, short enough that a test gives up soon.
  void useOptions(transport::HttpEngineOptions options);

  // Replaces the engine with one made from `options` exactly.
  void useExactOptions(const transport::HttpEngineOptions& options);

  // Starts every request at once and waits for them all, but not beyond
  // `atMost`: an engine that never ends an exchange fails the test instead
  // of hanging it. The outcomes come back in request order.
  std::vector<transport::HttpOutcome> exchangeAllWithin(
      const std::vector<transport::HttpRequest>& requests,
      std::chrono::milliseconds atMost);

  std::optional<transport::CurlGlobal> global_;
  std::optional<transport::HttpEngine> engine_;
};

// The outcome's status text, or "(no response)".
std::string statusOf(const transport::HttpOutcome& outcome);

}  // namespace jsonbatch::test
