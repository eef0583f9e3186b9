// How the exchange engine's failures read when the peer on loopback breaks
// the exchange: the socket's error, a broken answer, a failed handshake.
// The texts are the causes job files match, so each is pinned exactly.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "support/engine_exchanges.h"
#include "support/engine_fixture.h"
#include "support/loopback.h"
#include "support/raw_peers.h"
#include "support/scripted_server.h"
#include "transport/http_engine.h"

namespace jsonbatch::transport {
namespace {

using test::failureText;
using test::HttpEngineTest;
using test::RawListener;
using test::ScriptedServer;

TEST_F(HttpEngineTest, FailuresNameTheSocketsError) {
  auto server = ScriptedServer::start({.script = R"({"routes": [
      {"path": "/reset", "response": {"reset_before_headers": true}},
      {"path": "/cut", "response": {"body": "0123456789", "reset_after_bytes": 3}},
      {"path": "/short", "response": {"body": "abc", "close": true,
                                      "headers": {"Content-Length": "10"}}},
      {"path": "/silent", "response": {"delay": 5}},
      {"path": "/stall", "response": {"body": "abcdef", "chunk_size": 2,
                                      "chunk_delay": 5}}]})"});
  ASSERT_TRUE(server) << server.error().text;
  RawListener hangsUp;
  hangsUp.hangUpOnNextRequest();
  RawListener neverAccepts;
  std::string refused =
      "http://127.0.0.1:" + std::to_string(test::unusedPort()) + "/x";

  const std::pair<std::string, std::string> cases[] = {
      {refused, "connection refused"},
      {server->url("/reset"), "connection reset by peer"},
      {server->url("/cut"), "connection reset by peer"},
      {server->url("/short"), "unexpected EOF"},
      {hangsUp.url(), "EOF"},
      {server->url("/silent"), "i/o timeout"},
      {server->url("/stall"), "i/o timeout"},
      {neverAccepts.url(), "i/o timeout"},
      // Reserved never to resolve; the lookup fails fast even offline.
      {"http://no-such-host.invalid/x", "no such host"},
  };
  for (const auto& [url, cause] : cases) {
    HttpOutcome outcome = exchange({"GET", url, {}, ""});
    EXPECT_EQ(failureText(outcome), "Get \"" + url + "\": " + cause);
    EXPECT_FALSE(outcome.response.has_value()) << url;
  }

  // The method as a word, and never a password.
  std::string withPassword =
      "http://me:s3cret@127.0.0.1:" + std::to_string(test::unusedPort()) +
      "/p?q=s3cret";
  HttpOutcome posted = exchange({"POST", withPassword, {}, "x"});
  std::string masked = withPassword;
  masked.replace(masked.find("s3cret"), 6, "***");
  EXPECT_EQ(failureText(posted), "Post \"" + masked + "\": connection refused");
}

// A process that may open no more descriptors cannot open a socket: the
// failure says so, where libcurl alone would report a refused connection.
TEST_F(HttpEngineTest, ASocketBeyondTheOpenFileLimitIsToldAsSuch) {
  auto server = ScriptedServer::start({});
  ASSERT_TRUE(server) << server.error().text;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // The lowest free descriptor: with the soft limit there, the next one
  // the process opens is refused.
  const int lowestFree = dup(0);
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  rlimit lowered = limit;
  lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  HttpOutcome outcome = exchange({"GET", server->url("/x"), {}, ""});
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(failureText(outcome),
            "Get \"" + server->url("/x") + "\": too many open files");
}

}  // namespace
}  // namespace jsonbatch::transport
