// The exchange engine's deadlines against peers on loopback: the connect
// limit, the TLS handshake limit and the idle limit each end an exchange
// in words of their own, and only the one that passes first does.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/engine_exchanges.h"
#include "support/engine_fixture.h"
#include "support/raw_peers.h"
#include "support/scripted_server.h"
#include "transport/http_engine.h"

namespace jsonbatch::transport {
namespace {

using test::failureText;
using test::FullListener;
using test::HttpEngineTest;
using test::RawListener;
using test::ScriptedServer;

// The connect limit tells itself apart from the idle limit, which here is
// long enough only to guard against a hang.
TEST_F(HttpEngineTest, TheConnectLimitEndsAConnectThatNeverCompletes) {
  FullListener full;
  ASSERT_TRUE(full.ready());
  HttpEngineOptions options;
  options.idleLimit = std::chrono::seconds(20);
  options.connectLimit = std::chrono::milliseconds(300);
  Result<HttpEngine> engine = HttpEngine::create(*global_, options);
  ASSERT_TRUE(engine) << engine.error().text;
  engine_.emplace(std::move(*engine));
  HttpOutcome outcome = exchange({"GET", full.url(), {}, ""});
  EXPECT_EQ(failureText(outcome),
            "Get \"" + full.url() + "\": dial tcp: i/o timeout");
}

// Whichever of the three limits passes first ends the exchange, in its own
// words: the handshake limit only over https and only once a connection
// is made, and libcurl's connect limit over the handshake as well. Each
// limit that is not meant to pass is long enough only to guard against a
// hang.
TEST_F(HttpEngineTest, TheLimitThatPassesFirstEndsTheExchange) {
  using std::chrono::milliseconds;
  auto service = ScriptedServer::start({});
  ASSERT_TRUE(service) << service.error().text;
  enum class Peer {
    silent,     // takes the connection and never says a word
    full,       // never takes it
    plainHttp,  // an HTTP service, waiting for a request's head
  };
  struct Case {
    const char* name;
    Peer peer;
    const char* scheme;
    milliseconds connect;
    milliseconds handshake;
    milliseconds idle;
    const char* cause;
  };
  const milliseconds guard = std::chrono::seconds(10);
  const milliseconds soon(300);
  const Case cases[] = {
      {"no handshake over plain http", Peer::silent, "http", guard, soon,
       milliseconds(600), "i/o timeout"},
      {"the idle limit before the handshake's", Peer::silent, "https", guard,
       guard, soon, "i/o timeout"},
      {"the connect limit over the handshake", Peer::silent, "https", soon,
       guard, guard, "dial tcp: i/o timeout"},
      {"no handshake before the connection", Peer::full, "https",
       milliseconds(600), milliseconds(100), guard, "dial tcp: i/o timeout"},
      {"a service that speaks no TLS", Peer::plainHttp, "https", guard, soon,
       guard, "tls: handshake timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpEngineOptions options;
    options.connectLimit = c.connect;
    options.handshakeLimit = c.handshake;
    options.idleLimit = c.idle;
    ASSERT_NO_FATAL_FAILURE(useExactOptions(options));
    RawListener silent;
    FullListener full;
    std::string url;
    switch (c.peer) {
      case Peer::silent:
        silent.acceptAndStaySilent();
        url = std::string(c.scheme) +
              "://127.0.0.1:" + std::to_string(silent.port()) + "/x";
        break;
      case Peer::full:
        ASSERT_TRUE(full.ready());
        url = full.url(c.scheme);
        break;
      case Peer::plainHttp:
        url = std::string(c.scheme) +
              "://127.0.0.1:" + std::to_string(service->port()) + "/x";
        break;
    }
    HttpOutcome outcome = exchange({"GET", url, {}, ""});
    EXPECT_EQ(failureText(outcome), "Get \"" + url + "\": " + c.cause);
    EXPECT_FALSE(outcome.response.has_value());
  }
}

// A peer that takes the connection and never says a word of TLS.
TEST(HttpEngineHandshake, AHandshakeThatNeverEndsFailsAfterItsLimit) {
  Result<CurlGlobal> global = CurlGlobal::init();
  ASSERT_TRUE(global) << global.error().text;
  HttpEngineOptions options;
  options.handshakeLimit = std::chrono::milliseconds(300);
  options.idleLimit = std::chrono::seconds(30);
  Result<HttpEngine> engine = HttpEngine::create(*global, options);
  ASSERT_TRUE(engine) << engine.error().text;
  RawListener silent;
  silent.acceptAndStaySilent();
  const std::string url =
      "https://127.0.0.1:" + std::to_string(silent.port()) + "/x";
  engine->start({"GET", url, {}, ""}, 1);
  std::vector<HttpCompletion> completed;
  while (engine->inFlight() > 0) engine->waitForCompletions(completed);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(failureText(completed[0].outcome),
            "Get \"" + url + "\": tls: handshake timeout");
}

// Each span of the idle limit has to move a kilobyte. Headers or a body
// trickled slower than that end as a silence does, although no byte is
// ever long in coming (each of these would arrive whole after seconds);
// an answer that keeps coming at a steady pace arrives whole however long
// it takes.
TEST_F(HttpEngineTest, ATrickleEndsAsASilenceDoesButASteadyAnswerArrives) {
  std::string headers;
  for (int i = 0; i < 60; ++i) {
    headers += (i == 0 ? "" : ", ") + fmt::format(R"("X-H{}": "v")", i);
  }
  const std::string steady(160 * 1024, 's');
  const std::string script = fmt::format(R"({{"routes": [
      {{"path": "/head", "response": {{"headers": {{{}}}, "body": "{{}}",
          "trickle": true, "chunk_size": 4, "chunk_delay": 0.05}}}},
      {{"path": "/body", "response": {{"body": "{}", "chunk_size": 8,
          "chunk_delay": 0.05}}}},
      {{"path": "/chunked", "response": {{"body": "{}", "chunked": true,
          "chunk_size": 8, "chunk_delay": 0.05}}}},
      {{"path": "/steady", "response": {{"body": "{}", "chunk_size": 4096,
          "chunk_delay": 0.05}}}}]}})",
                                         headers, std::string(3000, 'b'),
                                         std::string(3000, 'c'), steady);
  auto server = ScriptedServer::start({.script = script});
  ASSERT_TRUE(server) << server.error().text;
  ASSERT_NO_FATAL_FAILURE(useIdleLimit(std::chrono::seconds(1)));

  const std::vector<HttpRequest> requests = {
      {"GET", server->url("/head"), {}, ""},
      {"GET", server->url("/body"), {}, ""},
      {"GET", server->url("/chunked"), {}, ""},
      {"GET", server->url("/steady"), {}, ""},
  };
  std::vector<HttpOutcome> outcomes =
      exchangeAllWithin(requests, std::chrono::seconds(30));
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(failureText(outcomes[i]),
              "Get \"" + requests[i].url + "\": i/o timeout");
    EXPECT_FALSE(outcomes[i].response.has_value()) << requests[i].url;
  }
  ASSERT_FALSE(outcomes[3].failed()) << failureText(outcomes[3]);
  EXPECT_TRUE(outcomes[3].response->body == steady);
}

// Bytes sent count as moved: a body larger than the sockets can hold,
// which the service reads at a steady pace while it says nothing, goes out
// whole although sending it outlasts the idle limit.
TEST_F(HttpEngineTest, ABodyTheServiceReadsSteadilyOutlastsTheIdleLimit) {
  ASSERT_NO_FATAL_FAILURE(useIdleLimit(std::chrono::seconds(2)));
  RawListener service;
  // At most 12.8 MB a second for all but the last 8 MB, so that sending
  // outlasts the idle limit by more than a second even with the sockets'
  // buffers full.
  service.readSlowlyThenAnswer(128 * 1024, std::chrono::milliseconds(10),
                               8 << 20);
  const std::string body(48 << 20, 'p');
  HttpOutcome outcome = exchange({"POST", service.url(), {}, body});
  ASSERT_FALSE(outcome.failed()) << failureText(outcome);
  EXPECT_EQ(outcome.response->body, "ok");
  EXPECT_EQ(service.bodyRead(), body.size());
}

}  // namespace
}  // namespace jsonbatch::transport
