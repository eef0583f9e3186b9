// The exchange engine's redirects against servers on loopback: which
// answers are followed and where to, with which method and body, how far,
// and where credentials still go.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/engine_exchanges.h"
#include "support/engine_fixture.h"
#include "support/scripted_http2_server.h"
#include "support/scripted_server.h"
#include "transport/http_engine.h"

namespace jsonbatch::transport {
namespace {

using test::failureText;
using test::HttpEngineTest;
using test::RecordedRequest;
using test::ScriptedServer;

TEST_F(HttpEngineTest, RedirectsChangeTheMethodOnlyWhereHttpSaysSo) {
  auto server = ScriptedServer::start({.script = R"({"routes": [
      {"path": "/301", "redirect_chain": {"hops": 1, "status": 301, "to": "/end"}},
      {"path": "/302", "redirect_chain": {"hops": 1, "status": 302, "to": "/end"}},
      {"path": "/303", "redirect_chain": {"hops": 1, "status": 303, "to": "/end"}},
      {"path": "/307", "redirect_chain": {"hops": 1, "status": 307, "to": "/end"}},
      {"path": "/308", "redirect_chain": {"hops": 1, "status": 308, "to": "/end"}},
      {"path": "/dir/start", "response": {"status": 302, "redirect": "next?q=1"}},
      {"prefix": "/", "response": {"body": "arrived"}}]})"});
  ASSERT_TRUE(server) << server.error().text;
  struct Case {
    const char* method;
    const char* path;
    const char* methodAfter;
    bool bodyKept;
  };
  const Case cases[] = {
      {"POST", "/301", "GET", false}, {"POST", "/302", "GET", false},
      {"POST", "/303", "GET", false}, {"PUT", "/303", "GET", false},
      {"POST", "/307", "POST", true}, {"PUT", "/308", "PUT", true},
      {"GET", "/303", "GET", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    ASSERT_TRUE(server->reset());
    std::string body = std::string(c.method) == "GET" ? "" : "payload";
    HttpOutcome outcome =
        exchange({c.method,
                  server->url(c.path),
                  {{"Content-Type", "text/plain"}, {"X-Kept", "yes"}},
                  body});
    ASSERT_FALSE(outcome.failed()) << failureText(outcome);
    EXPECT_EQ(outcome.response->body, "arrived");
    EXPECT_EQ(outcome.response->finalUrl, server->url("/end"));
    auto records = server->records();
    ASSERT_TRUE(records) << records.error().text;
    ASSERT_EQ(records->requests.size(), 2u);
    const RecordedRequest& after = records->requests[1];
    EXPECT_EQ(after.target, "/end");
    EXPECT_EQ(after.method, c.methodAfter);
    EXPECT_EQ(after.header("X-Kept"), "yes");
    if (c.bodyKept) {
      EXPECT_EQ(after.body, body);
      EXPECT_EQ(after.header("Content-Type"), "text/plain");
    } else {
      EXPECT_EQ(after.body, "");
      EXPECT_EQ(after.header("Content-Type"), std::nullopt);
      EXPECT_EQ(after.header("Content-Length"), std::nullopt);
    }
  }

  // A relative Location is resolved against the URL that answered.
  HttpOutcome relative = exchange({"GET", server->url("/dir/start"), {}, ""});
  ASSERT_FALSE(relative.failed()) << failureText(relative);
  EXPECT_EQ(relative.response->finalUrl, server->url("/dir/next?q=1"));
}

TEST_F(HttpEngineTest, TheTenthRedirectEndsTheExchange) {
  auto server = ScriptedServer::start({.script = R"({"routes": [
      {"path": "/nine", "redirect_chain": {"hops": 9, "to": "/end"}},
      {"path": "/ten", "redirect_chain": {"hops": 10, "status": 307, "to": "/end"}},
      {"prefix": "/", "response": {"body": "arrived"}}]})"});
  ASSERT_TRUE(server) << server.error().text;

  HttpOutcome nine = exchange({"GET", server->url("/nine"), {}, ""});
  ASSERT_FALSE(nine.failed()) << failureText(nine);
  EXPECT_EQ(nine.response->body, "arrived");

  // Named by the tenth answer's Location as sent, and by the method the
  // exchange began with.
  ASSERT_TRUE(server->reset());
  HttpOutcome ten = exchange({"POST", server->url("/ten"), {}, "b"});
  EXPECT_EQ(failureText(ten), "Post \"/end\": stopped after 10 redirects");
  ASSERT_TRUE(ten.response.has_value());
  EXPECT_EQ(ten.response->statusCode, 307);
  EXPECT_EQ(ten.response->statusText, "307 Temporary Redirect");
  auto records = server->records();
  ASSERT_TRUE(records) << records.error().text;
  EXPECT_EQ(records->totalRequests, 10u);
}

TEST_F(HttpEngineTest, CredentialsStayWithTheFirstHost) {
  auto other = ScriptedServer::start({.script = R"({"routes": [
      {"prefix": "/", "response": {"body": "other"}}]})"});
  ASSERT_TRUE(other) << other.error().text;
  std::string elsewhere =
      "http://localhost:" + std::to_string(other->port()) + "/landed";
  auto first = ScriptedServer::start({.script = R"({"routes": [
      {"path": "/away", "response": {"redirect": ")" +
                                                elsewhere + R"("}},
      {"path": "/near", "redirect_chain": {"hops": 1, "to": "/here"}},
      {"prefix": "/", "response": {"body": "same"}}]})"});
  ASSERT_TRUE(first) << first.error().text;
  const std::vector<HttpHeader> headers = {{"Authorization", "Bearer t"},
                                           {"Cookie", "c=1"},
                                           {"Cookie2", "c=2"},
                                           {"X-Kept", "yes"}};

  HttpOutcome away = exchange({"GET", first->url("/away"), headers, ""});
  ASSERT_FALSE(away.failed()) << failureText(away);
  EXPECT_EQ(away.response->body, "other");
  auto otherRecords = other->records();
  ASSERT_TRUE(otherRecords) << otherRecords.error().text;
  ASSERT_EQ(otherRecords->requests.size(), 1u);
  const RecordedRequest& landed = otherRecords->requests[0];
  EXPECT_EQ(landed.header("Authorization"), std::nullopt);
  EXPECT_EQ(landed.header("Cookie"), std::nullopt);
  EXPECT_EQ(landed.header("Cookie2"), std::nullopt);
  EXPECT_EQ(landed.header("X-Kept"), "yes");

  ASSERT_TRUE(first->reset());
  HttpOutcome near = exchange({"GET", first->url("/near"), headers, ""});
  ASSERT_FALSE(near.failed()) << failureText(near);
  auto firstRecords = first->records();
  ASSERT_TRUE(firstRecords) << firstRecords.error().text;
  ASSERT_EQ(firstRecords->requests.size(), 2u);
  EXPECT_EQ(firstRecords->requests[1].header("Authorization"), "Bearer t");
  EXPECT_EQ(firstRecords->requests[1].header("Cookie"), "c=1");
}

// Credentials go on only to the origin the exchange began with: the same
// scheme, host and port. Another port is another service, a subdomain
// another host, and plain http shows them to whoever is on the way. A
// Proxy-Authorization is for a proxy, never for a service. Every other
// header follows, and a 307 still sends its body on.
TEST_F(HttpEngineTest, RedirectsCarryCredentialsOnlyToTheSameOrigin) {
  auto second = ScriptedServer::start({.script = R"({"routes": [
      {"prefix": "/", "response": {"body": "second"}}]})"});
  ASSERT_TRUE(second) << second.error().text;
  const std::string secondPort = std::to_string(second->port());
  auto first = ScriptedServer::start({.script = R"({"routes": [
      {"path": "/same", "response": {"redirect": "/landed"}},
      {"path": "/port", "response": {"redirect": "http://127.0.0.1:)" +
                                                secondPort + R"(/landed"}},
      {"path": "/host", "response": {"redirect": "{origin}/landed"}},
      {"path": "/sub", "response": {"status": 301, "redirect":
          "http://sub.localhost:{port}/landed"}},
      {"path": "/post", "response": {"status": 307, "redirect":
          "http://127.0.0.1:)" + secondPort + R"(/landed"}},
      {"prefix": "/", "response": {"body": "first"}}]})"});
  ASSERT_TRUE(first) << first.error().text;
  // A service over https whose redirects lead to plain http.
  test::ScriptedHttp2Server secure;
  ASSERT_TRUE(secure.start(R"({"answers": [
      {"status": 302, "headers": [["location", "http://127.0.0.1:)" +
                           secondPort + R"(/landed"]]},
      {"status": 307, "headers": [["location", "http://127.0.0.1:)" +
                           secondPort + R"(/landed"]]}]})"));
  HttpEngineOptions options;
  options.idleLimit = std::chrono::seconds(5);
  options.network.caFile = (secure.folder() / "ca.pem").string();
  ASSERT_NO_FATAL_FAILURE(useOptions(std::move(options)));

  const std::string firstPort = std::to_string(first->port());
  const std::vector<HttpHeader> headers = {
      {"Authorization", "Bearer t"},
      {"Cookie", "c=1"},
      {"Cookie2", "c=2"},
      {"Www-Authenticate", "w"},
      {"Proxy-Authorization", "Basic cHJveHk6cHc="},
      {"X-Kept", "yes"}};
  struct Case {
    const char* name;
    const char* method;
    std::string url;
    const ScriptedServer* landing;
    std::string landedHost;
    bool credentialsKept;
  };
  const Case cases[] = {
      {"the same origin", "GET", first->url("/same"), &*first,
       "127.0.0.1:" + firstPort, true},
      {"another port", "GET", first->url("/port"), &*second,
       "127.0.0.1:" + secondPort, false},
      {"another host", "GET", "http://localhost:" + firstPort + "/host",
       &*first, "127.0.0.1:" + firstPort, false},
      // Once sent on, now kept back.
      {"a subdomain", "GET", "http://localhost:" + firstPort + "/sub", &*first,
       "sub.localhost:" + firstPort, false},
      {"https to http", "GET", secure.url("/down"), &*second,
       "127.0.0.1:" + secondPort, false},
      {"a POST's 307 from https to http", "POST", secure.url("/down"), &*second,
       "127.0.0.1:" + secondPort, false},
      {"a POST's 307 to another port", "POST", first->url("/post"), &*second,
       "127.0.0.1:" + secondPort, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(first->reset());
    ASSERT_TRUE(second->reset());
    const std::string body = std::string(c.method) == "POST" ? "payload" : "";
    HttpOutcome outcome = exchange({c.method, c.url, headers, body});
    ASSERT_FALSE(outcome.failed()) << failureText(outcome);
    auto records = c.landing->records();
    ASSERT_TRUE(records) << records.error().text;
    ASSERT_FALSE(records->requests.empty());
    const RecordedRequest& landed = records->requests.back();
    EXPECT_EQ(landed.target, "/landed");
    EXPECT_EQ(landed.header("Host"), c.landedHost);
    EXPECT_EQ(landed.method, c.method);
    EXPECT_EQ(landed.body, body);
    EXPECT_EQ(landed.header("X-Kept"), "yes");
    for (const char* name :
         {"Authorization", "Cookie", "Cookie2", "Www-Authenticate"}) {
      EXPECT_EQ(landed.header(name).has_value(), c.credentialsKept) << name;
    }
    EXPECT_EQ(landed.header("Proxy-Authorization"), std::nullopt);
  }
  // Nor did a first hop get it, where the others went.
  ASSERT_TRUE(first->reset());
  ASSERT_FALSE(exchange({"GET", first->url("/sub"), headers, ""}).failed());
  auto records = first->records();
  ASSERT_TRUE(records) << records.error().text;
  ASSERT_EQ(records->requests.size(), 2u);
  EXPECT_EQ(records->requests[0].header("Authorization"), "Bearer t");
  EXPECT_EQ(records->requests[0].header("Proxy-Authorization"), std::nullopt);
}

}  // namespace
}  // namespace jsonbatch::transport
