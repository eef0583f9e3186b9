// The exchange engine against a server that misbehaves at random: every
// request must come back exactly once, in the shape of what the server did to
// it, the limit must hold on both sides, and the run must end.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/engine_exchanges.h"
#include "support/scripted_server.h"
#include "transport/http_engine.h"

namespace jsonbatch::transport {
namespace {

using Clock = std::chrono::steady_clock;
using test::failureText;
using test::ScriptedServer;

// Used three ways: as the engine's connections per host, as the number of exchanges the test keeps
// started, and as the bound checked against both the engine's and the server's peak.
constexpr std::size_t kLimit = 50;
// Only a guard against a hang, far beyond any healthy run.
constexpr auto kHangGuard = std::chrono::minutes(5);

// Large enough for the rarest faults to turn up: a chance of 0.002 comes to about 20 requests in
// 10000. The test fails if a kind is never injected.
constexpr std::size_t kRequests = 10000;

// Kinds and chances add up to about one request in ten (429 bursts count
// five times). Stalls last longer than the engine's idle limit, so only the
// limit ends them.
constexpr const char* kScript = R"({
  "routes": [
    {"method": "POST", "prefix": "/items/", "response": {"echo": true}},
    {"prefix": "/items/", "response": {"json": {"ok": true}}}],
  "chaos": {"seed": 20240611, "burst": 5, "stall": 6,
            "faults": {"reset_before_headers": 0.01, "reset_mid_body": 0.01,
                       "truncated_chunked": 0.01, "broken_gzip": 0.01,
                       "server_error": 0.02, "too_many_requests": 0.004,
                       "stall_before_headers": 0.002,
                       "stall_mid_body": 0.002, "huge_headers": 0.01}}})";

// These names have to match the keys under "faults" in kScript and the non-empty keys in
// expectedKinds; a kind added in one place needs adding in the others.
const std::set<std::string> kFaultKinds = {
    "reset_before_headers", "reset_mid_body", "truncated_chunked",
    "broken_gzip",          "server_error",   "too_many_requests",
    "stall_before_headers", "stall_mid_body", "huge_headers"};

// The cause a failure names, with any detail after a gzip failure dropped,
// or the status code of a response.
std::string outcomeKind(const HttpRequest& request,
                        const HttpOutcome& outcome) {
  // An outcome with neither failure nor response becomes "(nothing)", which no expected set
  // contains, so it ends up as a mismatch.
  if (!outcome.failed()) {
    return outcome.response ? std::to_string(outcome.response->statusCode)
                            : "(nothing)";
  }
  // Failures read as method, quoted URL, then cause, so `Get "URL": EOF` is cut down to "EOF".
  // Treating whatever is not a GET as "Post" suffices because the test sends just these two
  // methods.
  std::string prefix =
      (request.method == "GET" ? "Get \"" : "Post \"") + request.url + "\": ";
  if (!failureText(outcome).starts_with(prefix)) return "(malformed failure)";
  std::string cause = failureText(outcome).substr(prefix.size());
  if (cause.starts_with("gzip: invalid data")) return "gzip: invalid data";
  return cause;
}

// What the engine must hand back for a request the server treated so.
std::set<std::string> expectedKinds(const std::string& fault) {
  // The empty key stands for a request the server answered without a fault. Where a set holds
  // several kinds, either ending is accepted.
  static const std::map<std::string, std::set<std::string>> table = {
      {"", {"200"}},
      // A POST on a kept connection is not sent again after a reset, and
      // fails with the peer's silence.
      {"reset_before_headers", {"connection reset by peer", "EOF"}},
      {"reset_mid_body", {"connection reset by peer"}},
      {"truncated_chunked", {"unexpected EOF"}},
      {"broken_gzip", {"gzip: invalid data"}},
      {"server_error", {"500", "502", "503"}},
      {"too_many_requests", {"429"}},
      {"stall_before_headers", {"i/o timeout"}},
      {"stall_mid_body", {"i/o timeout"}},
      {"huge_headers", {"200", "response headers too large"}},
  };
  auto found = table.find(fault);
  // A fault missing from the table, such as "(never arrived)", yields an empty set, so no outcome
  // can match it.
  return found == table.end() ? std::set<std::string>{} : found->second;
}

// Consulted only for a 200. It mirrors the routes in kScript: a POST gets its own body echoed and
// a GET the fixed JSON, while huge_headers carries a body of its own whatever the method.
std::string expectedBody(const HttpRequest& request, const std::string& fault) {
  if (fault == "huge_headers") return R"({"chaos":"huge_headers"})";
  return request.method == "POST" ? request.body : R"({"ok":true})";
}

TEST(HttpEngineChaosTest, EveryRequestEndsOnceInTheShapeOfItsFault) {
  Clock::time_point started = Clock::now();
  Result<CurlGlobal> global = CurlGlobal::init();
  ASSERT_TRUE(global) << global.error().text;
  HttpEngineOptions options;
  // Well below the 6 s stall in kScript, so a stalled exchange ends by this limit and not by the
  // server resuming.
  options.idleLimit = std::chrono::milliseconds(1500);
  options.connectLimit = std::chrono::seconds(10);
  options.connectionsPerHost = static_cast<long>(kLimit);
  Result<HttpEngine> created = HttpEngine::create(*global, options);
  ASSERT_TRUE(created) << created.error().text;
  HttpEngine& engine = *created;
  // The server's 330 s outlast the 5 minute hang guard by 30 s, so a slow run meets the guard
  // before the server's lifetime is up.
  auto server = ScriptedServer::start(
      {.script = kScript, .lifetime = std::chrono::seconds(330)});
  ASSERT_TRUE(server) << server.error().text;

  std::vector<HttpRequest> requests;
  requests.reserve(kRequests);
  // Every third request is a POST, 3334 of the 10000. The index in the URL makes each target
  // unique, which later ties the server's record to the outcome with the same index.
  for (std::size_t i = 0; i < kRequests; ++i) {
    std::string url = server->url("/items/" + std::to_string(i));
    if (i % 3 == 0) {
      requests.push_back({"POST",
                          url,
                          {{"Content-Type", "application/json"}},
                          R"({"item":)" + std::to_string(i) + "}"});
    } else {
      requests.push_back({"GET", url, {}, ""});
    }
  }

  // An empty slot means the request has not ended yet, which is how a second completion for the
  // same tag is recognised.
  std::vector<std::optional<HttpOutcome>> outcomes(kRequests);
  std::vector<HttpCompletion> completed;
  std::size_t next = 0;
  std::size_t done = 0;
  std::size_t peakInFlight = 0;
  std::size_t repeatedOrUnknown = 0;
  while (done < kRequests) {
    // Topped up before each wait, so the engine stays at the limit until the requests run out. The
    // tag is the request's index.
    while (next < kRequests && engine.inFlight() < kLimit) {
      engine.start(requests[next], next);
      ++next;
    }
    peakInFlight = std::max(peakInFlight, engine.inFlight());
    // Checked between waits, so it ends a run that goes on too long but cannot interrupt a single
    // wait.
    if (Clock::now() - started > kHangGuard) {
      ADD_FAILURE() << "still " << kRequests - done << " to go after "
                    << "the hang guard";
      break;
    }
    completed.clear();
    engine.waitForCompletions(completed);
    // A wait may return empty-handed while exchanges are still running. With none in flight and
    // none left to start, though, no completion can follow, and the loop would spin until the hang
    // guard.
    if (completed.empty() && engine.inFlight() == 0 && next == kRequests) {
      ADD_FAILURE() << "nothing in flight, " << kRequests - done << " lost";
      break;
    }
    for (HttpCompletion& completion : completed) {
      // The range check comes first because it protects the index after it. Repeats do not raise
      // `done`, so a request completed twice cannot make up for one that was lost.
      if (completion.tag >= kRequests || outcomes[completion.tag]) {
        ++repeatedOrUnknown;
        continue;
      }
      outcomes[completion.tag] = std::move(completion.outcome);
      ++done;
    }
  }
  EXPECT_EQ(repeatedOrUnknown, 0u);
  EXPECT_LE(peakInFlight, kLimit);

  auto records = server->stop();
  ASSERT_TRUE(records) << records.error().text;
  // The server's own count, independent of what inFlight() claims.
  EXPECT_LE(records->maxInFlight, kLimit);
  // A request the engine sent again on a fresh connection ends as the last
  // attempt went.
  std::map<std::string, std::string> lastFault;
  for (const test::RecordedRequest& recorded : records->requests) {
    // Later entries overwrite earlier ones, which relies on the records being in order of arrival.
    lastFault[recorded.target] = recorded.fault;
  }

  std::map<std::string, std::size_t> byOutcome;
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < kRequests; ++i) {
    // Also reached after the loop was broken off; it stops the test before an empty outcome is
    // dereferenced.
    ASSERT_TRUE(outcomes[i].has_value()) << "request " << i << " never ended";
    const HttpRequest& request = requests[i];
    const HttpOutcome& outcome = *outcomes[i];
    std::string kind = outcomeKind(request, outcome);
    ++byOutcome[kind];
    auto recorded = lastFault.find("/items/" + std::to_string(i));
    std::string fault =
        recorded == lastFault.end() ? "(never arrived)" : recorded->second;
    bool expected = expectedKinds(fault).contains(kind);
    // The right kind is not enough for a response: it needs a status text, and a 200 must also
    // carry exactly the expected body. Bodies of 429 and 5xx answers are not compared.
    if (expected && !outcome.failed()) {
      expected = !outcome.response->statusText.empty() &&
                 (kind != "200" ||
                  outcome.response->body == expectedBody(request, fault));
    }
    // Every mismatch is counted but just the first ten are described: 25 of them give ten reports
    // and a final count of 25.
    if (!expected && ++mismatches <= 10) {
      ADD_FAILURE() << request.method << " " << request.url << " met " << fault
                    << " and ended as: "
                    << (outcome.failed() ? failureText(outcome)
                                         : outcome.response->statusText);
    }
  }
  EXPECT_EQ(mismatches, 0u);

  std::set<std::string> injected;
  for (const auto& [kind, count] : records->faults) {
    if (count > 0) injected.insert(kind);
  }
  // Equality works both ways: a listed kind that never struck fails the test, and so does one that
  // is not listed.
  EXPECT_EQ(injected, kFaultKinds);

  // For the printed summary alone; nothing below is checked. Linux gives ru_maxrss in kilobytes,
  // hence the division by 1024.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::cout << "requests " << kRequests << ", server saw "
            << records->totalRequests << " on " << records->totalConnections
            << " connections, max in flight " << records->maxInFlight
            << "\nfaults:";
  for (const auto& [kind, count] : records->faults) {
    std::cout << " " << kind << "=" << count;
  }
  std::cout << "\noutcomes:";
  for (const auto& [kind, count] : byOutcome) {
    std::cout << " [" << kind << "]=" << count;
  }
  std::cout << "\nwall "
            << std::chrono::duration<double>(Clock::now() - started).count()
            << " s, peak resident " << usage.ru_maxrss / 1024 << " MiB\n";
}

// libcurl reports both of its limits on headers in misleading words: running
// out of memory for one line, a failed receive for the whole section.
TEST(HttpEngineChaosTest, OversizedResponseHeadersFailInTheirOwnWords) {
  // 4000 headers with 100-byte values: each line is short, but the values alone add up to 400000
  // bytes, so it is the section as a whole that is too large. "/line" does the reverse with a
  // single value of 110000 bytes.
  std::string manyHeaders;
  for (int i = 0; i < 4000; ++i) {
    manyHeaders += (i ? "," : "") + std::string(R"(["X-Many-)") +
                   std::to_string(i) + R"(", ")" + std::string(100, 'v') +
                   "\"]";
  }
  auto server =
      ScriptedServer::start({.script = R"({"routes": [
      {"path": "/line", "response": {"headers": [["X-Huge", ")" +
                                       std::string(110000, 'h') +
                                       R"("]], "body": "x"}},
      {"path": "/section", "response": {"headers": [)" +
                                       manyHeaders + R"(], "body": "x"}}]})"});
  ASSERT_TRUE(server) << server.error().text;
  Result<CurlGlobal> global = CurlGlobal::init();
  ASSERT_TRUE(global) << global.error().text;
  Result<HttpEngine> engine = HttpEngine::create(*global, {});
  ASSERT_TRUE(engine) << engine.error().text;
  // Both paths go through the same engine, so it also has to stay usable after the first failure.
  // One exchange runs at a time, which is why the tag can be the same.
  for (const char* path : {"/line", "/section"}) {
    engine->start({"GET", server->url(path), {}, ""}, 1);
    std::vector<HttpCompletion> completed;
    while (engine->inFlight() > 0) engine->waitForCompletions(completed);
    // Fatal on a mismatch, because the next check reads the first element.
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(failureText(completed[0].outcome),
              "Get \"" + server->url(path) + "\": response headers too large");
  }
}

}  // namespace
}  // namespace jsonbatch::transport
