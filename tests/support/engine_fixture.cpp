/*
 * Keeps one HTTP engine per test and drives requests through it. Set-up creates the global curl
 * state first, because each engine is built from it, and then stores an engine with a short idle
 * limit. The calls that change options narrow down to a single step that builds a new engine and
 * puts it in place of the stored one. Exchanges run on whichever engine is stored, so a test picks
 * its options before it sends.
 */
#include "support/engine_fixture.h"

#include <utility>

#include "support/engine_exchanges.h"

namespace jsonbatch::test {

using transport::HttpCompletion;
using transport::HttpEngine;
using transport::HttpEngineOptions;
using transport::HttpOutcome;
using transport::HttpRequest;

void HttpEngineTest::SetUp() {
  Result<transport::CurlGlobal> global = transport::CurlGlobal::init();
  ASSERT_TRUE(global) << global.error().text;
  global_.emplace(std::move(*global));
  // A fatal assertion only returns from the function it stands in, so each caller wraps the call
  // to stop as well.
  ASSERT_NO_FATAL_FAILURE(useIdleLimit(std::chrono::milliseconds(700)));
}

HttpOutcome HttpEngineTest::exchange(HttpRequest request) {
  return exchangeOne(*engine_, std::move(request), 7);
}

std::vector<HttpOutcome> HttpEngineTest::exchangeAll(
    const std::vector<HttpRequest>& requests, std::size_t limit) {
  // Unqualified, the name would find this member instead of the free function that takes an
  // engine.
  return test::exchangeAll(*engine_, requests, limit);
}

void HttpEngineTest::useIdleLimit(std::chrono::milliseconds idleLimit) {
  HttpEngineOptions options;
  options.idleLimit = idleLimit;
  ASSERT_NO_FATAL_FAILURE(useOptions(std::move(options)));
}

void HttpEngineTest::useOptions(HttpEngineOptions options) {
  options.connectLimit = std::chrono::seconds(5);
  ASSERT_NO_FATAL_FAILURE(useExactOptions(options));
}

void HttpEngineTest::useExactOptions(const HttpEngineOptions& options) {
  Result<HttpEngine> engine = HttpEngine::create(*global_, options);
  ASSERT_TRUE(engine) << engine.error().text;
  // Reached only once creation succeeded, so a failure leaves the earlier engine stored.
  engine_.emplace(std::move(*engine));
}

std::vector<HttpOutcome> HttpEngineTest::exchangeAllWithin(
    const std::vector<HttpRequest>& requests,
    std::chrono::milliseconds atMost) {
  for (std::size_t i = 0; i < requests.size(); ++i) {
    engine_->start(requests[i], i);
  }
  std::vector<HttpOutcome> outcomes(requests.size());
  const auto deadline = std::chrono::steady_clock::now() + atMost;
  std::vector<HttpCompletion> completed;
  while (engine_->inFlight() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << engine_->inFlight() << " exchanges never ended";
      break;
    }
    completed.clear();
    engine_->waitForCompletions(completed, std::chrono::milliseconds(100));
    for (HttpCompletion& completion : completed) {
      // Tags are positions in `requests`, so completions may arrive in any order.
      outcomes.at(completion.tag) = std::move(completion.outcome);
    }
  }
  return outcomes;
}

std::string statusOf(const HttpOutcome& outcome) {
  return outcome.response ? outcome.response->statusText : "(no response)";
}

}  // namespace jsonbatch::test
