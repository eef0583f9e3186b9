// How the exchange engine's failures read when the peer on loopback breaks
// the exchange: the socket's error, a broken answer, a failed handshake.
// The texts are the causes job files match, so each is pinned exactly.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>

#include "support/engine_exchanges.h"
#include "support/engine_fixture.h"
#include "support/loopback.h"
#include "support/raw_peers.h"
#include "support/scripted_http2_server.h"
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

// An answer broken in its head or its body fails with the words for what
// is wrong with it, and nothing of it is handed back.
TEST_F(HttpEngineTest, ABrokenAnswerFailsInItsOwnWords) {
  auto server = ScriptedServer::start({.script = R"({"routes": [
      {"path": "/hang-up", "response": {"close_after_bytes": 0}},
      {"path": "/status-cut", "response": {"body": "abc",
          "close_after_bytes": 5}},
      {"path": "/after-status-line", "response": {"body": "abc",
          "close_after_bytes": 17}},
      {"path": "/amid-a-header", "response": {"body": "abc",
          "close_after_bytes": 25}},
      {"path": "/no-blank-line", "response": {"body": "abc",
          "close_after_bytes": 36}},
      {"path": "/chunks-cut", "response": {"body": "0123456789abcdef",
          "chunked": true, "chunk_size": 4, "close_after_bytes": 60}},
      {"path": "/bad-status", "response": {"status_line": "HTTP/1.1 2x0 OK",
          "body": "abc"}},
      {"path": "/version", "response": {"status_line": "HTTP/3.0 200 OK",
          "body": "abc"}},
      {"path": "/not-http", "response": {"status_line": "SSH-2.0-OpenSSH_9.2",
          "body": "abc"}},
      {"path": "/bad-length", "response": {"headers": [
          ["Content-Length", "abc"]], "body": "abc"}},
      {"path": "/bad-chunk", "response": {"headers": [
          ["Transfer-Encoding", "chunked"]], "close_delimited": true,
          "body": "zz\r\nabc\r\n0\r\n\r\n"}},
      {"path": "/bad-gzip", "response": {"headers": [
          ["Content-Encoding", "gzip"]], "body": "plain, not packed"}}]})"});
  ASSERT_TRUE(server) << server.error().text;
  const std::pair<const char*, const char*> cases[] = {
      // Closed cleanly before a word, or within the status line.
      {"/hang-up", "EOF"},
      {"/status-cut", "EOF"},
      // A head cut after its status line, amid a header line, or before
      // the blank line that ends it.
      {"/after-status-line", "unexpected EOF"},
      {"/amid-a-header", "unexpected EOF"},
      {"/no-blank-line", "unexpected EOF"},
      {"/chunks-cut", "unexpected EOF"},
      // libcurl takes what does not start with an HTTP/1.x status line for
      // HTTP/0.9, which it refuses as a protocol it does not speak.
      {"/bad-status", "unsupported protocol scheme"},
      {"/version", "unsupported protocol scheme"},
      {"/not-http", "unsupported protocol scheme"},
      {"/bad-length", "malformed HTTP response: Invalid Content-Length: value"},
      // libcurl's receive fails with no socket error, as for a hang-up.
      {"/bad-chunk", "EOF"},
      {"/bad-gzip",
       "gzip: invalid data: Error while processing content unencoding: "
       "incorrect header check"},
  };
  for (const auto& [path, cause] : cases) {
    SCOPED_TRACE(path);
    const std::string url = server->url(path);
    HttpOutcome outcome = exchange({"GET", url, {}, ""});
    EXPECT_EQ(failureText(outcome), "Get \"" + url + "\": " + cause);
    EXPECT_FALSE(outcome.response.has_value());
  }
}

// A handshake that fails says why in libcurl's words, after those of the
// engine: a certificate that does not verify, a peer that does not speak
// TLS. Plain http to a TLS service meets a peer that hangs up.
TEST_F(HttpEngineTest, AFailedHandshakeFailsInItsOwnWords) {
  test::ScriptedHttp2Server caSigned;
  ASSERT_TRUE(caSigned.start(R"({"answers": [{"status": 200}]})"));
  test::ScriptedHttp2Server ownSigned;
  ASSERT_TRUE(ownSigned.start(R"({"answers": [{"status": 200}]})",
                              test::ServedCertificate::selfSigned));
  // Each TLS library words its refusals its own way, and OpenSSL names
  // itself with its version.
  const std::string openssl = curl_version_info(CURLVERSION_NOW)->ssl_version;
  ASSERT_TRUE(openssl.starts_with("OpenSSL/")) << openssl;
  const std::string unverified = "tls: failed to verify certificate: ";
  RawListener plainPeer;
  RawListener hangingPeer;

  enum class Peer { signedByTheCa, selfSigned, answersInPlain, hangsUp };
  struct Case {
    const char* name;
    Peer peer;
    const char* trusted;  // in the CA folder of the server chosen
    std::string cause;
  };
  const Case cases[] = {
      {"a certificate of a CA not trusted", Peer::signedByTheCa, "other.pem",
       unverified +
           "SSL certificate problem: unable to get local issuer certificate"},
      {"a self-signed certificate", Peer::selfSigned, "other.pem",
       unverified + "SSL certificate problem: self-signed certificate"},
      {"a trusted certificate for another name", Peer::selfSigned, "ca.pem",
       unverified + "SSL: certificate subject name 'jsonbatch test CA' does "
                    "not match target host name 'localhost'"},
      {"a peer that answers in plain HTTP", Peer::answersInPlain, "ca.pem",
       "tls: handshake failure: " + openssl +
           ": error:0A00010B:SSL routines::wrong version number"},
      // libcurl's words end with a blank, which the text keeps.
      {"a peer that hangs up", Peer::hangsUp, "ca.pem",
       "tls: handshake failure: OpenSSL SSL_connect: SSL_ERROR_SYSCALL in "
       "connection to 127.0.0.1:" +
           std::to_string(hangingPeer.port()) + " "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::ScriptedHttp2Server& server =
        c.peer == Peer::selfSigned ? ownSigned : caSigned;
    std::string url = server.url("/x");
    if (c.peer == Peer::answersInPlain) {
      plainPeer.replyToFirstBytes(
          "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
      url = "https://127.0.0.1:" + std::to_string(plainPeer.port()) + "/x";
    } else if (c.peer == Peer::hangsUp) {
      hangingPeer.hangUpOnNextRequest();
      url = "https://127.0.0.1:" + std::to_string(hangingPeer.port()) + "/x";
    }
    HttpEngineOptions options;
    options.idleLimit = std::chrono::seconds(10);
    options.network.caFile = (server.folder() / c.trusted).string();
    ASSERT_NO_FATAL_FAILURE(useOptions(options));
    HttpOutcome outcome = exchange({"GET", url, {}, ""});
    EXPECT_EQ(failureText(outcome), "Get \"" + url + "\": " + c.cause);
    EXPECT_FALSE(outcome.response.has_value());
    EXPECT_TRUE(server.streams().empty());
  }

  const std::string plain = "http://" + caSigned.hostPort() + "/x";
  HttpOutcome outcome = exchange({"GET", plain, {}, ""});
  EXPECT_EQ(failureText(outcome), "Get \"" + plain + "\": EOF");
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
