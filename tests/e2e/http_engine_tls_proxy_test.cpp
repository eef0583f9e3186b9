// The exchange engine through TLS with HTTP/2 (nghttpd) and through an HTTP
// proxy (tinyproxy), each started by the test on loopback with its own
// files in a temporary folder. What the servers log tells what reached them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/engine_exchanges.h"
#include "support/refusing_sink.h"
#include "support/scoped_env.h"
#include "support/scripted_server.h"
#include "support/tls_proxy_servers.h"
#include "transport/http_engine.h"

namespace jsonbatch::transport {
namespace {

using namespace std::chrono_literals;
using test::countStreams;
using test::failureText;
using test::Http2Service;
using test::HttpProxy;
using test::installed;
using test::occurrences;
using test::ScopedEnv;
using test::StreamCounts;

class Client {
 public:
  // The engine reads the network settings from the environment as the
  // program does.
  void open() {
    Result<CurlGlobal> global = CurlGlobal::init();
    ASSERT_TRUE(global) << global.error().text;
    global_.emplace(std::move(*global));
    HttpEngineOptions options;
    options.idleLimit = 5s;
    options.network = networkEnvironmentFromProcess();
    Result<HttpEngine> engine = HttpEngine::create(*global_, options);
    ASSERT_TRUE(engine) << engine.error().text;
    engine_.emplace(std::move(*engine));
  }

  // At most `limit` in flight, as a job run drives the engine; the outcomes
  // in request order.
  std::vector<HttpOutcome> exchangeAll(const std::vector<HttpRequest>& requests,
                                       std::size_t limit) {
    engine_->setConnectionsPerHost(static_cast<std::int64_t>(limit));
    return test::exchangeAll(*engine_, requests, limit);
  }

  void setBodySink(BodySink* sink) { engine_->setBodySink(sink); }

  // Its tag is 1.
  HttpOutcome exchange(HttpRequest request) {
    return test::exchangeOne(*engine_, std::move(request), 1);
  }

 private:
  std::optional<CurlGlobal> global_;
  std::optional<HttpEngine> engine_;
};

TEST(HttpEngineTls, SpeaksHttp2WithTheCaTheEnvironmentTrusts) {
  if (!installed(test::nghttpdProgram)) {
    GTEST_SKIP() << "nghttpd is not installed (scripts/setup.sh)";
  }
  Http2Service server;
  ASSERT_TRUE(server.start({{"item.json", R"({"id":1})"}}));
  const std::string base = server.url("");

  // nghttpd speaks nothing but HTTP/2, so an answer means HTTP/2 was used.
  {
    ScopedEnv trust("SSL_CERT_FILE", (server.folder() / "ca.pem").string());
    Client client;
    ASSERT_NO_FATAL_FAILURE(client.open());
    HttpOutcome found = client.exchange({"GET", base + "/item.json", {}, ""});
    ASSERT_FALSE(found.failed()) << failureText(found);
    EXPECT_EQ(found.response->statusText, "200 OK");
    EXPECT_EQ(found.response->body, R"({"id":1})");
    HttpOutcome missing = client.exchange({"GET", base + "/none", {}, ""});
    ASSERT_FALSE(missing.failed()) << failureText(missing);
    EXPECT_EQ(missing.response->statusText, "404 Not Found");
  }
  {
    ScopedEnv other("SSL_CERT_FILE", (server.folder() / "other.pem").string());
    ScopedEnv trust("SSL_CERT_DIR", (server.folder() / "trusted").string());
    Client client;
    ASSERT_NO_FATAL_FAILURE(client.open());
    HttpOutcome found = client.exchange({"GET", base + "/item.json", {}, ""});
    EXPECT_FALSE(found.failed()) << failureText(found);
  }

  ScopedEnv other("SSL_CERT_FILE", (server.folder() / "other.pem").string());
  Client client;
  ASSERT_NO_FATAL_FAILURE(client.open());
  HttpOutcome untrusted = client.exchange({"GET", base + "/item.json", {}, ""});
  std::string prefix =
      "Get \"" + base + "/item.json\": tls: failed to verify certificate";
  EXPECT_EQ(failureText(untrusted).substr(0, prefix.size()), prefix)
      << failureText(untrusted);
}

TEST(HttpEngineTls, RunsManyExchangesAtOnceWithinTheLimit) {
  if (!installed(test::nghttpdProgram)) {
    GTEST_SKIP() << "nghttpd is not installed (scripts/setup.sh)";
  }
  // Large enough that a stream outlasts the start of the next ones.
  const std::string large(256 * 1024, 'x');
  Http2Service server;
  ASSERT_TRUE(server.start({{"large", large}}, {"--verbose", "--echo-upload"}));
  const std::string base = server.url("");

  ScopedEnv trust("SSL_CERT_FILE", (server.folder() / "ca.pem").string());
  Client client;
  ASSERT_NO_FATAL_FAILURE(client.open());
  // Every fifth one a POST, whose body the server sends back.
  std::vector<HttpRequest> requests;
  for (int i = 0; i < 200; ++i) {
    if (i % 5 == 0) {
      requests.push_back({"POST",
                          base + "/echo",
                          {{"Content-Type", "application/json"}},
                          R"({"n":)" + std::to_string(i) + "}"});
    } else {
      requests.push_back({"GET", base + "/large", {}, ""});
    }
  }
  constexpr std::size_t kLimit = 20;
  std::vector<HttpOutcome> outcomes = client.exchangeAll(requests, kLimit);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    ASSERT_FALSE(outcomes[i].failed()) << i << ": " << failureText(outcomes[i]);
    EXPECT_EQ(outcomes[i].response->statusText, "200 OK") << i;
    EXPECT_TRUE(outcomes[i].response->body ==
                (requests[i].method == "POST" ? requests[i].body : large))
        << i;
  }

  StreamCounts counts = countStreams(server.frames());
  EXPECT_EQ(counts.streams, 200);
  // One stream per connection (see the engine), and connections reused: a
  // client sending one exchange after another would have needed only one,
  // one not reusing them one per exchange.
  EXPECT_GT(counts.connections, 1);
  EXPECT_LE(counts.connections, static_cast<int>(kLimit));
  EXPECT_LE(counts.mostAtOnce, static_cast<int>(kLimit));
}

// Over HTTP/2 as well, a refused body ends its exchange with its status,
// and its connection is closed rather than kept with the stream reset: the
// next exchange comes on a connection of its own.
TEST(HttpEngineTls, ARefusedBodyClosesItsConnection) {
  if (!installed(test::nghttpdProgram)) {
    GTEST_SKIP() << "nghttpd is not installed (scripts/setup.sh)";
  }
  Http2Service server;
  ASSERT_TRUE(server.start(
      {{"large", std::string(8 << 20, 'x')}, {"item.json", R"({"id":1})"}},
      {"--verbose"}));
  const std::string base = server.url("");

  ScopedEnv trust("SSL_CERT_FILE", (server.folder() / "ca.pem").string());
  Client client;
  ASSERT_NO_FATAL_FAILURE(client.open());
  test::RefusingSink sink;
  sink.allow(1, 64 * 1024);
  client.setBodySink(&sink);
  HttpOutcome refused = client.exchange({"GET", base + "/large", {}, ""});
  EXPECT_EQ(failureText(refused), "response body refused");
  ASSERT_TRUE(refused.response.has_value());
  EXPECT_EQ(refused.response->statusText, "200 OK");
  EXPECT_EQ(refused.response->finalUrl, base + "/large");
  EXPECT_EQ(sink.offeredAfterRefusal(1), 0u);
  client.setBodySink(nullptr);

  HttpOutcome next = client.exchange({"GET", base + "/item.json", {}, ""});
  ASSERT_FALSE(next.failed()) << failureText(next);
  EXPECT_EQ(next.response->body, R"({"id":1})");
  StreamCounts counts = countStreams(server.frames());
  EXPECT_EQ(counts.streams, 2);
  EXPECT_EQ(counts.connections, 2);
}

TEST(HttpEngineProxy, TunnelsHttpsAndStillVerifiesTheCertificate) {
  if (!installed(test::nghttpdProgram) || !installed(test::tinyproxyProgram)) {
    GTEST_SKIP() << "nghttpd or tinyproxy is not installed (scripts/setup.sh)";
  }
  Http2Service server;
  ASSERT_TRUE(server.start({{"item.json", R"({"id":1})"}}));
  HttpProxy proxy;
  ASSERT_TRUE(proxy.start("Connect"));
  const std::string url = server.url("/item.json");

  ScopedEnv variable("HTTPS_PROXY", proxy.url());
  ScopedEnv exempt("NO_PROXY", "");
  struct Case {
    const char* trusted;
    std::string failurePrefix;  // empty: the answer arrives
  };
  const Case cases[] = {
      {"ca.pem", ""},
      {"other.pem", "Get \"" + url + "\": tls: failed to verify certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trusted);
    ScopedEnv trust("SSL_CERT_FILE", (server.folder() / c.trusted).string());
    Client client;
    ASSERT_NO_FATAL_FAILURE(client.open());
    HttpOutcome outcome = client.exchange({"GET", url, {}, ""});
    if (c.failurePrefix.empty()) {
      ASSERT_FALSE(outcome.failed()) << failureText(outcome);
      EXPECT_EQ(outcome.response->body, R"({"id":1})");
    } else {
      EXPECT_EQ(failureText(outcome).substr(0, c.failurePrefix.size()),
                c.failurePrefix)
          << failureText(outcome);
    }
  }
  // Each went through a tunnel, never straight to the server.
  EXPECT_EQ(occurrences(proxy.log(), "CONNECT " + server.hostPort() + " "), 2u);
}

TEST(HttpEngineProxy, GoesThroughTheProxyUnlessTheHostIsExempt) {
  if (!installed(test::tinyproxyProgram)) {
    GTEST_SKIP() << "tinyproxy is not installed (scripts/setup.sh)";
  }
  auto service = test::ScriptedServer::start({.script = R"({"routes": [
      {"prefix": "/", "response": {"body": "fine"}}]})"});
  ASSERT_TRUE(service) << service.error().text;
  HttpProxy proxy;
  ASSERT_TRUE(proxy.start("Critical"));

  const test::ProxyCase cases[] = {
      {"upper case", "HTTP_PROXY", "", true},
      {"lower case", "http_proxy", "", true},
      {"exempt", "HTTP_PROXY", "127.0.0.1", false},
      {"only for https", "HTTPS_PROXY", "", false},
  };
  for (const test::ProxyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const test::ProxyVariables variables(c, proxy);
    Client client;
    ASSERT_NO_FATAL_FAILURE(client.open());
    ASSERT_TRUE(service->reset());
    HttpOutcome outcome = client.exchange({"GET", service->url("/p"), {}, ""});
    ASSERT_FALSE(outcome.failed()) << failureText(outcome);
    EXPECT_EQ(outcome.response->body, "fine");
    auto records = service->records();
    ASSERT_TRUE(records) << records.error().text;
    ASSERT_EQ(records->requests.size(), 1u);
    // The proxy announces itself to the service.
    EXPECT_EQ(records->requests[0].header("Via").has_value(), c.proxied);
  }
}

}  // namespace
}  // namespace jsonbatch::transport
