/*
 * Drives a transport engine through its start, inFlight and waitForCompletions calls, handing each
 * request over with a tag that its completion brings back. One function runs a single request, the
 * other keeps a window of requests running until all have completed. The remaining two build and
 * read outcomes for assertions.
 */
#include "support/engine_exchanges.h"

#include <gtest/gtest.h>

#include <utility>

namespace jsonbatch::test {

using transport::HttpCompletion;
using transport::HttpOutcome;

HttpOutcome exchangeOne(transport::Transport& engine,
                        transport::HttpRequest request, std::uint64_t tag) {
  engine.start(std::move(request), tag);
  std::vector<HttpCompletion> completed;
  // Stops once nothing is in flight, so an engine that loses the exchange fails the check below
  // instead of being waited on.
  while (completed.empty() && engine.inFlight() > 0) {
    engine.waitForCompletions(completed);
  }
  if (completed.size() != 1 || completed[0].tag != tag) {
    ADD_FAILURE() << "expected one completion with its tag";
    return {};
  }
  return std::move(completed[0].outcome);
}

std::vector<HttpOutcome> exchangeAll(
    transport::Transport& engine,
    const std::vector<transport::HttpRequest>& requests, std::size_t limit) {
  std::vector<HttpOutcome> outcomes(requests.size());
  std::vector<HttpCompletion> completed;
  std::size_t next = 0;
  std::size_t done = 0;
  while (done < requests.size()) {
    // Refills the window after each wait: with three requests and a limit of 2, tags 0 and 1 start
    // first and 2 follows a completion. The limit must be at least 1.
    while (next < requests.size() && engine.inFlight() < limit) {
      engine.start(requests[next], next);
      ++next;
    }
    EXPECT_LE(engine.inFlight(), limit);
    completed.clear();
    engine.waitForCompletions(completed);
    for (HttpCompletion& completion : completed) {
      // Completions may come in another order; the tag is the request's position.
      outcomes.at(completion.tag) = std::move(completion.outcome);
      ++done;
    }
  }
  return outcomes;
}

HttpOutcome answered(int code, std::string statusText, std::string body,
                     std::string finalUrl) {
  HttpOutcome outcome;
  outcome.response = transport::HttpResponse{
      code, std::move(statusText), std::move(body), std::move(finalUrl)};
  return outcome;
}

std::string failureText(const HttpOutcome& outcome) {
  return outcome.failure ? outcome.failure->text : "(no failure)";
}

}  // namespace jsonbatch::test
