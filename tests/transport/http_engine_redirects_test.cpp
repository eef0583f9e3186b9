// The exchange engine's redirects against servers on loopback: which
// answers are followed and where to, with which method and body, how far,
// and where credentials still go.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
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
      {"POST", "/301", "GET", false},  {"POST", "/302", "GET", false},
      {"POST", "/303", "GET", false},  {"PUT", "/303", "GET", false},
      {"PATCH", "/301", "GET", false}, {"DELETE", "/302", "GET", false},
      {"POST", "/307", "POST", true},  {"PUT", "/308", "PUT", true},
      {"POST", "/308", "POST", true},  {"DELETE", "/307", "DELETE", true},
      {"GET", "/303", "GET", true},    {"HEAD", "/301", "HEAD", true},
      {"HEAD", "/303", "HEAD", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    ASSERT_TRUE(server->reset());
    const std::string method = c.method;
    const bool bodiless = method == "GET" || method == "HEAD";
    std::string body = bodiless ? "" : "payload";
    HttpOutcome outcome =
        exchange({c.method,
                  server->url(c.path),
                  {{"Content-Type", "text/plain"}, {"X-Kept", "yes"}},
                  body});
    ASSERT_FALSE(outcome.failed()) << failureText(outcome);
    EXPECT_EQ(outcome.response->body, method == "HEAD" ? "" : "arrived");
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

// Nine redirects are followed, whatever their codes; the tenth ends the
// exchange, which fails and hands back that tenth answer. The failure
// names the tenth answer's Location as it was sent, and the method the
// exchange began with.
TEST_F(HttpEngineTest, TheTenthRedirectEndsTheExchange) {
  auto server = ScriptedServer::start({.script = R"({"routes": [
      {"path": "/one", "redirect_chain": {"hops": 1, "to": "/end"}},
      {"path": "/nine", "redirect_chain": {"hops": 9, "to": "/end"}},
      {"path": "/nine-mixed", "redirect_chain": {"hops": 9, "to": "/end",
          "status": [301, 302, 303, 307, 308, 308, 307, 303, 302]}},
      {"path": "/ten", "redirect_chain": {"hops": 10, "status": 307, "to": "/end"}},
      {"path": "/ten-303", "redirect_chain": {"hops": 10, "status": 303,
          "to": "/end"}},
      {"path": "/eleven", "redirect_chain": {"hops": 11, "to": "/end"}},
      {"path": "/loop", "response": {"status": 308,
          "redirect": "{origin}/loop"}},
      {"prefix": "/", "response": {"body": "arrived"}}]})"});
  ASSERT_TRUE(server) << server.error().text;
  struct Case {
    const char* method;
    const char* path;
    std::string failure;  // "(no failure)": followed to the end
    std::string statusText;
    std::uint64_t requests;
  };
  const Case cases[] = {
      {"GET", "/one", "(no failure)", "200 OK", 2},
      {"GET", "/nine", "(no failure)", "200 OK", 10},
      {"POST", "/nine-mixed", "(no failure)", "200 OK", 10},
      {"POST", "/ten", "Post \"/end\": stopped after 10 redirects",
       "307 Temporary Redirect", 10},
      // A GET after the first hop, still named a Post.
      {"POST", "/ten-303", "Post \"/end\": stopped after 10 redirects",
       "303 See Other", 10},
      {"GET", "/eleven", "Get \"/eleven/10\": stopped after 10 redirects",
       "302 Found", 10},
      {"PUT", "/loop",
       "Put \"" + server->url("/loop") + "\": stopped after 10 redirects",
       "308 Permanent Redirect", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(server->reset());
    const std::string body = std::string(c.method) == "GET" ? "" : "b";
    HttpOutcome outcome = exchange({c.method, server->url(c.path), {}, body});
    EXPECT_EQ(failureText(outcome), c.failure);
    ASSERT_TRUE(outcome.response.has_value());
    EXPECT_EQ(outcome.response->statusText, c.statusText);
    EXPECT_EQ(outcome.response->statusCode, std::stoi(c.statusText));
    EXPECT_EQ(outcome.response->body,
              outcome.failed() ? "" : std::string("arrived"));
    auto records = server->records();
    ASSERT_TRUE(records) << records.error().text;
    EXPECT_EQ(records->totalRequests, c.requests);
  }
}

// Only 301, 302, 303, 307 and 308 are followed, and only with a Location that
// says where: any other answer is the exchange's, Location or not.
TEST_F(HttpEngineTest, OnlyTheFiveRedirectCodesWithALocationLeadOn) {
  auto server = ScriptedServer::start({.script = R"({"routes": [
      {"path": "/300", "response": {"status": 300, "redirect": "/end",
          "body": "choices"}},
      {"path": "/304", "response": {"status": 304, "redirect": "/end"}},
      {"path": "/305", "response": {"status": 305, "redirect": "/end",
          "body": "proxy"}},
      {"path": "/306", "response": {"status": 306, "reason": "Switch Proxy",
          "redirect": "/end", "body": "unused"}},
      {"path": "/201", "response": {"status": 201, "redirect": "/end",
          "body": "created"}},
      {"path": "/302-bare", "response": {"status": 302, "body": "nowhere"}},
      {"path": "/302-empty", "response": {"status": 302, "headers": [
          ["Location", ""]], "body": "empty"}},
      {"prefix": "/", "response": {"body": "arrived"}}]})"});
  ASSERT_TRUE(server) << server.error().text;
  const std::pair<const char*, const char*> cases[] = {
      {"/300", "300 Multiple Choices"}, {"/304", "304 Not Modified"},
      {"/305", "305 Use Proxy"},        {"/306", "306 Switch Proxy"},
      {"/201", "201 Created"},          {"/302-bare", "302 Found"},
      {"/302-empty", "302 Found"},
  };
  const std::map<std::string, std::string> bodies = {
      {"/300", "choices"},     {"/304", ""},        {"/305", "proxy"},
      {"/306", "unused"},      {"/201", "created"}, {"/302-bare", "nowhere"},
      {"/302-empty", "empty"},
  };
  for (const auto& [path, statusText] : cases) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(server->reset());
    HttpOutcome outcome = exchange({"POST", server->url(path), {}, "b"});
    ASSERT_FALSE(outcome.failed()) << failureText(outcome);
    EXPECT_EQ(outcome.response->statusText, statusText);
    EXPECT_EQ(outcome.response->body, bodies.at(path));
    EXPECT_EQ(outcome.response->finalUrl, server->url(path));
    auto records = server->records();
    ASSERT_TRUE(records) << records.error().text;
    EXPECT_EQ(records->totalRequests, 1u);
  }
}

// Each form a Location takes resolves against the address that answered, and
// what the next request's target says is what the service receives.
TEST_F(HttpEngineTest, ALocationLeadsFromTheAddressThatAnswered) {
  auto server = ScriptedServer::start({.script = R"({"routes": [
      {"path": "/dir/sub/up", "response": {"redirect": "../up?x=1"}},
      {"path": "/dir/sub/query", "responses": [{"redirect": "?page=2"},
          {"body": "arrived"}]},
      {"path": "/dir/sub/host", "response": {"redirect":
          "//localhost:{port}/other"}},
      {"path": "/dir/sub/space", "response": {"redirect": "/a b"}},
      {"path": "/dir/sub/dots", "response": {"redirect": "/x/./y/../z"}},
      {"prefix": "/", "response": {"body": "arrived"}}]})"});
  ASSERT_TRUE(server) << server.error().text;
  const std::string port = std::to_string(server->port());
  struct Case {
    const char* path;
    std::string finalUrl;
    const char* target;  // as the service received it
  };
  const Case cases[] = {
      {"/dir/sub/up", server->url("/dir/up?x=1"), "/dir/up?x=1"},
      {"/dir/sub/query", server->url("/dir/sub/query?page=2"),
       "/dir/sub/query?page=2"},
      {"/dir/sub/host", "http://localhost:" + port + "/other", "/other"},
      {"/dir/sub/space", server->url("/a%20b"), "/a%20b"},
      // Sent as written, as the first request's path is.
      {"/dir/sub/dots", server->url("/x/./y/../z"), "/x/./y/../z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(server->reset());
    HttpOutcome outcome = exchange({"GET", server->url(c.path), {}, ""});
    ASSERT_FALSE(outcome.failed()) << failureText(outcome);
    EXPECT_EQ(outcome.response->body, "arrived");
    EXPECT_EQ(outcome.response->finalUrl, c.finalUrl);
    auto records = server->records();
    ASSERT_TRUE(records) << records.error().text;
    ASSERT_EQ(records->requests.size(), 2u);
    EXPECT_EQ(records->requests[1].target, c.target);
  }
}

// A Location that names no address fails the exchange with the address
// that answered; one that points to a scheme the engine does not speak
// fails at that next hop, named by it. Nothing is sent there.
TEST_F(HttpEngineTest, ALocationThatCannotBeFollowedFailsInItsOwnWords) {
  auto server = ScriptedServer::start({.script = R"({"routes": [
      {"path": "/no-host", "response": {"redirect": "http://"}},
      {"path": "/bracket", "response": {"redirect": "http://[::1/x"}},
      {"path": "/port", "response": {"redirect": "http://127.0.0.1:99999/x"}},
      {"path": "/ftp", "response": {"status": 303,
          "redirect": "ftp://127.0.0.1:{port}/x"}},
      {"prefix": "/", "response": {"body": "arrived"}}]})"});
  ASSERT_TRUE(server) << server.error().text;
  const std::string ftp =
      "ftp://127.0.0.1:" + std::to_string(server->port()) + "/x";
  const std::pair<const char*, std::string> cases[] = {
      {"/no-host", "Post \"" + server->url("/no-host") +
                       "\": invalid redirect location \"http://\""},
      {"/bracket", "Post \"" + server->url("/bracket") +
                       "\": invalid redirect location \"http://[::1/x\""},
      {"/port",
       "Post \"" + server->url("/port") +
           "\": invalid redirect location \"http://127.0.0.1:99999/x\""},
      {"/ftp", "Post \"" + ftp + "\": unsupported protocol scheme"},
  };
  for (const auto& [path, failure] : cases) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(server->reset());
    HttpOutcome outcome = exchange({"POST", server->url(path), {}, "b"});
    EXPECT_EQ(failureText(outcome), failure);
    EXPECT_FALSE(outcome.response.has_value());
    auto records = server->records();
    ASSERT_TRUE(records) << records.error().text;
    EXPECT_EQ(records->totalRequests, 1u);
  }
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
      {"path": "/caps", "response": {"redirect":
          "HTTP://LOCALHOST:{port}/landed"}},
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
      {"the same origin written in full", "GET", first->url("/host"), &*first,
       "127.0.0.1:" + firstPort, true},
      {"the same origin in capitals", "GET",
       "http://localhost:" + firstPort + "/caps", &*first,
       "LOCALHOST:" + firstPort, true},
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
