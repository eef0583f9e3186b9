// The exchange engine through TLS with HTTP/2 (nghttpd) and through an HTTP
// proxy (tinyproxy), each started by the test on loopback with its own
// files in a temporary folder. What the servers log tells what reached them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "batch/request_build.h"
#include "support/engine_exchanges.h"
#include "support/refusing_sink.h"
#include "support/scoped_env.h"
#include "support/scripted_http2_server.h"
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

// The cause when the service's certificate, or the proxy's, was signed by
// a CA the environment does not trust.
constexpr const char* kUntrusted =
    "tls: failed to verify certificate: SSL certificate problem: unable to "
    "get local issuer certificate";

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
  EXPECT_EQ(failureText(untrusted),
            "Get \"" + base + "/item.json\": " + kUntrusted);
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
    std::string failure;  // empty: the answer arrives
  };
  const Case cases[] = {
      {"ca.pem", ""},
      {"other.pem", "Get \"" + url + "\": " + kUntrusted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trusted);
    ScopedEnv trust("SSL_CERT_FILE", (server.folder() / c.trusted).string());
    Client client;
    ASSERT_NO_FATAL_FAILURE(client.open());
    HttpOutcome outcome = client.exchange({"GET", url, {}, ""});
    if (c.failure.empty()) {
      ASSERT_FALSE(outcome.failed()) << failureText(outcome);
      EXPECT_EQ(outcome.response->body, R"({"id":1})");
    } else {
      EXPECT_EQ(failureText(outcome), c.failure);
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

// A proxy that cannot be reached fails the exchange in its own name, with
// its password masked, where the words used to name only the service's
// address; a host NO_PROXY exempts goes straight to the service, and its
// failures name the service alone.
TEST(HttpEngineProxy, AProxyThatCannotBeReachedIsNamed) {
  auto service = test::ScriptedServer::start({.script = R"({"routes": [
      {"prefix": "/", "response": {"body": "fine"}}]})"});
  ASSERT_TRUE(service) << service.error().text;
  const std::string dead = "127.0.0.1:" + std::to_string(test::unusedPort());
  const std::string gone =
      "127.0.0.1:" + std::to_string(test::unusedPort()) + "/x";
  struct Case {
    const char* name;
    const char* variable;
    std::string proxy;
    const char* noProxy;
    std::string url;
    std::string cause;
  };
  const Case cases[] = {
      {"plain http", "HTTP_PROXY", "http://" + dead, "", service->url("/p"),
       "proxy http://" + dead + ": connection refused"},
      {"a tunnel for https", "HTTPS_PROXY", "http://" + dead, "",
       "https://localhost:1/x",
       "proxy http://" + dead + ": connection refused"},
      {"a password in it", "HTTP_PROXY", "http://me:s3cret@" + dead, "",
       service->url("/p"),
       "proxy http://me:***@" + dead + ": connection refused"},
      {"no scheme", "HTTP_PROXY", dead, "", service->url("/p"),
       "proxy " + dead + ": connection refused"},
      // libcurl tells only whom it dialed: NO_PROXY may have exempted it.
      {"exemptions that do not name the host", "HTTP_PROXY", "http://" + dead,
       "example.com", service->url("/p"),
       "proxy http://" + dead + ": connection refused"},
      {"an exempt host, itself gone", "HTTP_PROXY", "http://" + dead,
       "127.0.0.1", "http://" + gone, "connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv variable(c.variable, c.proxy);
    ScopedEnv exempt("NO_PROXY", c.noProxy);
    Client client;
    ASSERT_NO_FATAL_FAILURE(client.open());
    HttpOutcome outcome = client.exchange({"GET", c.url, {}, ""});
    EXPECT_EQ(failureText(outcome), "Get \"" + c.url + "\": " + c.cause);
  }
  auto records = service->records();
  ASSERT_TRUE(records) << records.error().text;
  EXPECT_EQ(records->totalRequests, 0u);
}

// A proxy that wants credentials answers 407 to the CONNECT of a tunnel:
// the failure says so in its name, where it used to read "EOF". A
// Proxy-Authorization among the request's headers goes to the proxy,
// never to the service, whether through a tunnel or with plain http.
TEST(HttpEngineProxy, TheRequestsProxyAuthorizationGoesToTheProxyAlone) {
  if (!installed(test::nghttpdProgram) || !installed(test::tinyproxyProgram)) {
    GTEST_SKIP() << "nghttpd or tinyproxy is not installed (scripts/setup.sh)";
  }
  Http2Service secure;
  ASSERT_TRUE(secure.start({{"item.json", R"({"id":1})"}}));
  auto plain = test::ScriptedServer::start({.script = R"({"routes": [
      {"prefix": "/", "response": {"body": "fine"}}]})"});
  ASSERT_TRUE(plain) << plain.error().text;
  HttpProxy proxy;
  ASSERT_TRUE(proxy.start("Connect", "user secret"));
  ScopedEnv trust("SSL_CERT_FILE", (secure.folder() / "ca.pem").string());
  ScopedEnv tunnels("HTTPS_PROXY", proxy.url());
  ScopedEnv forwards("HTTP_PROXY", proxy.url());
  ScopedEnv exempt("NO_PROXY", "");
  Client client;
  ASSERT_NO_FATAL_FAILURE(client.open());
  const HttpHeader credentials{"Proxy-Authorization",
                               "Basic " + batch::base64("user:secret")};

  const std::string url = secure.url("/item.json");
  HttpOutcome refused = client.exchange({"GET", url, {}, ""});
  EXPECT_EQ(failureText(refused), "Get \"" + url + "\": proxy " + proxy.url() +
                                      ": 407 Proxy Authentication Required");
  HttpOutcome tunnelled = client.exchange({"GET", url, {credentials}, ""});
  ASSERT_FALSE(tunnelled.failed()) << failureText(tunnelled);
  EXPECT_EQ(tunnelled.response->body, R"({"id":1})");

  HttpOutcome forwarded =
      client.exchange({"GET", plain->url("/p"), {credentials}, ""});
  ASSERT_FALSE(forwarded.failed()) << failureText(forwarded);
  EXPECT_EQ(forwarded.response->body, "fine");
  auto records = plain->records();
  ASSERT_TRUE(records) << records.error().text;
  ASSERT_EQ(records->requests.size(), 1u);
  EXPECT_TRUE(records->requests[0].header("Via").has_value());
  EXPECT_EQ(records->requests[0].header("Proxy-Authorization"), std::nullopt);
}

// An https proxy's certificate is checked against the store the
// environment names, as the service's is, and a failure of its TLS names
// it. The service is never reached.
TEST(HttpEngineProxy, AnHttpsProxysTlsFailureNamesIt) {
  if (!installed(test::nghttpdProgram)) {
    GTEST_SKIP() << "nghttpd is not installed (scripts/setup.sh)";
  }
  // Any TLS server stands for the proxy: the handshake fails first.
  test::ScriptedHttp2Server tlsProxy;
  ASSERT_TRUE(tlsProxy.start(R"({"answers": [{"status": 200}]})"));
  Http2Service secure;
  ASSERT_TRUE(secure.start({{"item.json", R"({"id":1})"}}, {"--verbose"}));
  auto plain = test::ScriptedServer::start({});
  ASSERT_TRUE(plain) << plain.error().text;
  const std::string proxyUrl = tlsProxy.url("");
  ScopedEnv distrust("SSL_CERT_FILE",
                     (tlsProxy.folder() / "other.pem").string());
  ScopedEnv tunnels("HTTPS_PROXY", proxyUrl);
  ScopedEnv forwards("HTTP_PROXY", proxyUrl);
  ScopedEnv exempt("NO_PROXY", "");
  Client client;
  ASSERT_NO_FATAL_FAILURE(client.open());
  for (const std::string& url : {secure.url("/item.json"), plain->url("/p")}) {
    SCOPED_TRACE(url);
    HttpOutcome outcome = client.exchange({"GET", url, {}, ""});
    EXPECT_EQ(failureText(outcome),
              "Get \"" + url + "\": proxy " + proxyUrl + ": " + kUntrusted);
  }
  EXPECT_EQ(test::countStreams(secure.frames()).connections, 0);
  auto records = plain->records();
  ASSERT_TRUE(records) << records.error().text;
  EXPECT_EQ(records->totalConnections, 0u);
  EXPECT_TRUE(tlsProxy.streams().empty());

  // Trusted, the proxy is past its TLS: this one speaks no HTTP/1.1 and
  // hangs up on the CONNECT.
  ScopedEnv trust("SSL_CERT_FILE", (tlsProxy.folder() / "ca.pem").string());
  Client trusting;
  ASSERT_NO_FATAL_FAILURE(trusting.open());
  const std::string url = secure.url("/item.json");
  HttpOutcome outcome = trusting.exchange({"GET", url, {}, ""});
  EXPECT_EQ(failureText(outcome),
            "Get \"" + url + "\": proxy " + proxyUrl + ": EOF");
}

}  // namespace
}  // namespace jsonbatch::transport
