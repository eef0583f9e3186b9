// The exchange engine against real servers on loopback: what reaches the
// wire, what comes back, and how failures read.

#include "transport/http_engine.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/engine_exchanges.h"
#include "support/loopback.h"
#include "support/refusing_sink.h"
#include "support/scripted_http2_server.h"
#include "support/scripted_server.h"
#include "support/tls_proxy_servers.h"

namespace jsonbatch::transport {
namespace {

using test::failureText;
using test::Headers;
using test::RecordedRequest;
using test::ScriptedServer;
using test::sorted;

// A loopback socket the test handles itself, for peers the scripted server
// cannot play: one that never answers, one that hangs up without a word.
class RawListener {
 public:
  RawListener() {
    const test::LoopbackSocket bound = test::bindLoopback();
    fd_ = bound.fd;
    if (fd_ < 0 || listen(fd_, 16) != 0) return;
    port_ = bound.port;
  }
  ~RawListener() {
    if (closer_.joinable()) closer_.join();
    if (fd_ >= 0) close(fd_);
  }
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  int port() const { return port_; }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/x";
  }

  // Accepts one connection and says nothing on it until the client hangs
  // up. Bounded, so a client that never comes cannot hang the test.
  void acceptAndStaySilent() {
    closer_ = std::thread([fd = fd_] {
      pollfd waiting{fd, POLLIN, 0};
      if (poll(&waiting, 1, 10000) != 1) return;
      int connection = accept(fd, nullptr, nullptr);
      if (connection < 0) return;
      char buffer[4096];
      for (;;) {
        pollfd reading{connection, POLLIN, 0};
        if (poll(&reading, 1, 10000) != 1) break;
        if (read(connection, buffer, sizeof buffer) <= 0) break;
      }
      close(connection);
    });
  }

  // Accepts one connection and reads its request's body at a steady pace,
  // `piece` bytes every `pause`, but for its last `atOnce` bytes, then
  // answers "ok". The connection's receive buffer is kept small, so that
  // the client can send no faster. What the client's socket still holds
  // once it has handed over its last byte (a few MB) is thus read at
  // once, however busy the machine. Bounded, so a client that never comes
  // cannot hang the test.
  void readSlowlyThenAnswer(std::size_t piece, std::chrono::milliseconds pause,
                            std::size_t atOnce) {
    closer_ = std::thread([this, fd = fd_, piece, pause, atOnce] {
      pollfd waiting{fd, POLLIN, 0};
      if (poll(&waiting, 1, 10000) != 1) return;
      int connection = accept(fd, nullptr, nullptr);
      if (connection < 0) return;
      const int small = 64 * 1024;
      setsockopt(connection, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      std::string head;
      std::vector<char> buffer(piece);
      std::size_t bodyRead = 0;
      std::optional<std::size_t> length;
      for (;;) {
        pollfd reading{connection, POLLIN, 0};
        if (poll(&reading, 1, 10000) != 1) break;
        const ssize_t got = read(connection, buffer.data(), buffer.size());
        if (got <= 0) break;
        if (length) {
          bodyRead += static_cast<std::size_t>(got);
        } else {
          head.append(buffer.data(), static_cast<std::size_t>(got));
          const std::size_t end = head.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          bodyRead = head.size() - end - 4;
          const std::size_t named = head.find("Content-Length: ");
          length = named == std::string::npos
                       ? 0
                       : std::stoul(head.substr(named + 16));
        }
        if (bodyRead >= *length) {
          bodyRead_ = bodyRead;
          const char answer[] =
              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
              "Connection: close\r\n\r\nok";
          (void)!write(connection, answer, sizeof answer - 1);
          break;
        }
        if (*length - bodyRead > atOnce) std::this_thread::sleep_for(pause);
      }
      close(connection);
    });
  }
  // What readSlowlyThenAnswer read of the body; once the client is done.
  std::size_t bodyRead() {
    if (closer_.joinable()) closer_.join();
    return bodyRead_;
  }

  // Accepts one connection, waits for the request and closes without
  // answering. Bounded, so a client that never comes cannot hang the test.
  void hangUpOnNextRequest() {
    closer_ = std::thread([fd = fd_] {
      pollfd waiting{fd, POLLIN, 0};
      if (poll(&waiting, 1, 10000) != 1) return;
      int connection = accept(fd, nullptr, nullptr);
      if (connection < 0) return;
      pollfd reading{connection, POLLIN, 0};
      if (poll(&reading, 1, 10000) == 1) {
        char buffer[4096];
        (void)!read(connection, buffer, sizeof buffer);
      }
      close(connection);
    });
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::size_t bodyRead_ = 0;
  std::thread closer_;
};

// A loopback listener whose accept queue is full, so that the kernel drops
// every further SYN and a connect stays pending until the client gives up.
class FullListener {
 public:
  FullListener() {
    const test::LoopbackSocket bound = test::bindLoopback();
    listener_ = bound.fd;
    // A backlog of 0 still queues one connection; the second filler only
    // makes sure, and never completes.
    if (listener_ < 0 || listen(listener_, 0) != 0) return;
    const sockaddr_in address = test::loopbackAddress(bound.port);
    for (int& filler : fillers_) {
      filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (filler >= 0) {
        (void)!connect(filler, reinterpret_cast<const sockaddr*>(&address),
                       sizeof address);
      }
    }
    pollfd settled{fillers_[0], POLLOUT, 0};
    if (poll(&settled, 1, 5000) != 1) return;
    port_ = bound.port;
  }
  ~FullListener() {
    for (int filler : fillers_) {
      if (filler >= 0) close(filler);
    }
    if (listener_ >= 0) close(listener_);
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/x";
  }
  bool ready() const { return port_ != 0; }

 private:
  int listener_ = -1;
  int fillers_[2] = {-1, -1};
  int port_ = 0;
};

class HttpEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<CurlGlobal> global = CurlGlobal::init();
    ASSERT_TRUE(global) << global.error().text;
    global_.emplace(std::move(*global));
    ASSERT_NO_FATAL_FAILURE(useIdleLimit(std::chrono::milliseconds(700)));
  }

  HttpOutcome exchange(HttpRequest request) {
    return test::exchangeOne(*engine_, std::move(request), 7);
  }

  // Runs every request keeping at most `limit` in flight, the way a job run
  // drives the engine; the outcomes come back in request order.
  std::vector<HttpOutcome> exchangeAll(const std::vector<HttpRequest>& requests,
                                       std::size_t limit) {
    return test::exchangeAll(*engine_, requests, limit);
  }

  // Replaces the engine with one of this idle limit.
  void useIdleLimit(std::chrono::milliseconds idleLimit) {
    HttpEngineOptions options;
    options.idleLimit = idleLimit;
    ASSERT_NO_FATAL_FAILURE(useOptions(std::move(options)));
  }

  // Replaces the engine with one made from `options`, but for the connect
  // limit, short enough that a test gives up soon.
  void useOptions(HttpEngineOptions options) {
    options.connectLimit = std::chrono::seconds(5);
    Result<HttpEngine> engine = HttpEngine::create(*global_, options);
    ASSERT_TRUE(engine) << engine.error().text;
    engine_.emplace(std::move(*engine));
  }

  // Starts every request at once and waits for them all, but not beyond
  // `atMost`: an engine that never ends an exchange fails the test instead
  // of hanging it. The outcomes come back in request order.
  std::vector<HttpOutcome> exchangeAllWithin(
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
        outcomes.at(completion.tag) = std::move(completion.outcome);
      }
    }
    return outcomes;
  }

  std::optional<CurlGlobal> global_;
  std::optional<HttpEngine> engine_;
};

std::string statusOf(const HttpOutcome& outcome) {
  return outcome.response ? outcome.response->statusText : "(no response)";
}

TEST_F(HttpEngineTest, TheServiceReceivesExactlyTheCallersHeaders) {
  auto server = ScriptedServer::start({.script = R"({"routes": [
      {"prefix": "/", "response": {"body": "fine"}}]})"});
  ASSERT_TRUE(server) << server.error().text;
  std::string host = "127.0.0.1:" + std::to_string(server->port());
  // Over a megabyte, where libcurl would otherwise ask to continue first.
  std::string bigBody(1100 * 1000, 'b');
  const std::string userAgent = std::string("jsonbatch/") + kVersion;

  struct Case {
    const char* name;
    HttpRequest request;
    Headers received;  // besides Host
  };
  const Case cases[] = {
      {"get",
       {"GET", server->url("/get"), {{"X-Trace", "abc"}}, ""},
       {{"Accept-Encoding", "gzip"},
        {"User-Agent", userAgent},
        {"X-Trace", "abc"}}},
      {"post keeps the caller's but not Host or Content-Length",
       {"POST",
        server->url("/post"),
        {{"host", "elsewhere.example"},
         {"CONTENT-LENGTH", "3"},
         {"Content-Type", "application/json"},
         {"X-Empty", ""},
         {"X-Dup", "1"},
         {"x-dup", "2"}},
        bigBody},
       {{"Accept-Encoding", "gzip"},
        {"Content-Length", std::to_string(bigBody.size())},
        {"Content-Type", "application/json"},
        {"User-Agent", userAgent},
        {"X-Empty", ""},
        {"X-Dup", "1"},
        {"x-dup", "2"}}},
      {"post without a type, an empty User-Agent sending none",
       {"POST", server->url("/bare"), {{"User-Agent", ""}}, "k=v"},
       {{"Accept-Encoding", "gzip"}, {"Content-Length", "3"}}},
      {"the caller's own Accept, Expect and User-Agent",
       {"GET",
        server->url("/own"),
        {{"Accept", "application/json"},
         {"Accept-Encoding", "identity"},
         {"Expect", "nothing"},
         {"User-Agent", "batch-test/1"}},
        ""},
       {{"Accept", "application/json"},
        {"Accept-Encoding", "identity"},
        {"Expect", "nothing"},
        {"User-Agent", "batch-test/1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server->reset());
    HttpOutcome outcome = exchange(c.request);
    ASSERT_FALSE(outcome.failed()) << failureText(outcome);
    EXPECT_EQ(statusOf(outcome), "200 OK");
    auto records = server->records();
    ASSERT_TRUE(records) << records.error().text;
    ASSERT_EQ(records->requests.size(), 1u);
    const RecordedRequest& received = records->requests[0];
    Headers expected = c.received;
    expected.emplace_back("Host", host);
    EXPECT_EQ(sorted(received.headers), sorted(expected));
    EXPECT_EQ(received.body, c.request.body);
    EXPECT_EQ(received.method, c.request.method);
  }
}

TEST_F(HttpEngineTest, SendsThePathAndQueryAsWritten) {
  auto server = ScriptedServer::start({});
  ASSERT_TRUE(server) << server.error().text;
  for (std::string target : {"/a/./b/../c?x=%20&y=../z", "/%7Eme//twice/.."}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(server->reset());
    HttpOutcome outcome = exchange({"GET", server->url(target), {}, ""});
    EXPECT_EQ(statusOf(outcome), "404 Not Found");
    auto records = server->records();
    ASSERT_TRUE(records) << records.error().text;
    ASSERT_EQ(records->requests.size(), 1u);
    EXPECT_EQ(records->requests[0].target, target);
  }
}

TEST_F(HttpEngineTest, StatusTextKeepsTheReasonPhraseAsSent) {
  auto server = ScriptedServer::start({.script = R"({"routes": [
      {"path": "/custom", "response": {"reason": "Fine Thanks", "body": "x"}},
      {"path": "/empty", "response": {"reason": ""}},
      {"path": "/odd", "response": {"status": 599, "reason": "Own  Words "}}
  ]})"});
  ASSERT_TRUE(server) << server.error().text;
  const std::pair<const char*, const char*> cases[] = {
      {"/custom", "200 Fine Thanks"},
      {"/empty", "200 "},
      {"/odd", "599 Own  Words "},
  };
  for (auto [path, statusText] : cases) {
    HttpOutcome outcome = exchange({"GET", server->url(path), {}, ""});
    ASSERT_FALSE(outcome.failed()) << failureText(outcome);
    EXPECT_EQ(outcome.response->statusText, statusText);
    EXPECT_EQ(outcome.response->statusCode, std::stoi(statusText));
  }
}

TEST_F(HttpEngineTest, UnpacksGzipOnlyWhenItAskedForIt) {
  auto server = ScriptedServer::start({.script = R"({"routes": [
      {"prefix": "/", "response": {"gzip": true, "body": "packed text"}}]})"});
  ASSERT_TRUE(server) << server.error().text;
  struct Case {
    HttpHeader header;
    bool unpacked;
    std::optional<std::string> acceptEncodingSent;
  };
  const Case cases[] = {
      {{"X-None", "1"}, true, "gzip"},
      {{"Accept-Encoding", "gzip"}, false, "gzip"},
      {{"accept-encoding", "br"}, false, "br"},
      {{"Range", "bytes=0-"}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.name);
    ASSERT_TRUE(server->reset());
    HttpOutcome outcome = exchange({"GET", server->url("/"), {c.header}, ""});
    ASSERT_FALSE(outcome.failed()) << failureText(outcome);
    const std::string& body = outcome.response->body;
    if (c.unpacked) {
      EXPECT_EQ(body, "packed text");
    } else {
      ASSERT_GE(body.size(), 2u);
      EXPECT_EQ(body.substr(0, 2), "\x1f\x8b");  // the gzip magic, as sent
    }
    auto records = server->records();
    ASSERT_TRUE(records) << records.error().text;
    ASSERT_EQ(records->requests.size(), 1u);
    EXPECT_EQ(records->requests[0].header("Accept-Encoding"),
              c.acceptEncodingSent);
  }
}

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

Headers pairsOf(const std::vector<HttpHeader>& headers) {
  Headers pairs;
  for (const auto& [name, value] : headers) pairs.emplace_back(name, value);
  return pairs;
}

// Only the response handed back counts: a 1xx or a redirect that was
// followed says nothing, one that stopped the exchange says what it sent,
// once, and a refused body takes nothing from the fields before it.
TEST_F(HttpEngineTest, KeepsTheListedFieldsOfTheResponseHandedBack) {
  auto server = ScriptedServer::start({.script = R"({"routes": [
      {"path": "/kept", "response": {"body": "kept", "headers": [
          ["X-RateLimit-Remaining", " \t 7 \t"],
          ["x-ratelimit-limit", "100"],
          ["X-Unlisted", "no"],
          ["Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"],
          ["retry-after", "2"],
          ["X-Folded", "one\r\n \t two"],
          ["X-Empty", ""]]}},
      {"path": "/moved", "response": {"redirect": "/kept", "headers": [
          ["X-RateLimit-Remaining", "99"], ["X-Hop", "1"]]}},
      {"path": "/loop", "response": {"redirect": "/loop", "headers": [
          ["X-RateLimit-Remaining", "3"]]}},
      {"path": "/early", "response": {"body": "e", "status_line":
          "HTTP/1.1 103 Early Hints\r\nX-Hop: 103\r\n\r\nHTTP/1.1 200 OK",
          "headers": [["X-RateLimit-Remaining", "5"]]}},
      {"path": "/unlisted", "response": {"body": "u", "headers": [
          ["X-Unlisted", "no"]]}}]})"});
  ASSERT_TRUE(server) << server.error().text;
  HttpEngineOptions options;
  options.keptHeaders = {"x-ratelimit-remaining",
                         "X-RATELIMIT-LIMIT",
                         "Retry-After",
                         "X-Hop",
                         "x-folded",
                         "X-Empty"};
  ASSERT_NO_FATAL_FAILURE(useOptions(std::move(options)));
  const Headers kept = {{"X-RateLimit-Remaining", "7"},
                        {"x-ratelimit-limit", "100"},
                        {"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"},
                        {"retry-after", "2"},
                        {"X-Folded", "one two"},
                        {"X-Empty", ""}};

  struct Case {
    const char* path;
    bool refused;  // the sink takes none of the body
    Headers headers;
    std::string failure;
  };
  const Case cases[] = {
      {"/kept", false, kept, "(no failure)"},
      {"/moved", false, kept, "(no failure)"},
      {"/loop",
       false,
       {{"X-RateLimit-Remaining", "3"}},
       "Get \"/loop\": stopped after 10 redirects"},
      {"/kept", true, kept, "response body refused"},
      // An informational answer first, on the same wire as the final one.
      {"/early", false, {{"X-RateLimit-Remaining", "5"}}, "(no failure)"},
      {"/unlisted", false, {}, "(no failure)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.refused ? " refused" : ""));
    test::RefusingSink sink;
    sink.allow(7, 0);
    engine_->setBodySink(c.refused ? &sink : nullptr);
    HttpOutcome outcome = exchange({"GET", server->url(c.path), {}, ""});
    EXPECT_EQ(failureText(outcome), c.failure);
    ASSERT_TRUE(outcome.response.has_value());
    EXPECT_EQ(pairsOf(outcome.response->headers), c.headers);
  }
  engine_->setBodySink(nullptr);

  // An engine asked to keep nothing keeps nothing, and sends what it sent.
  ASSERT_TRUE(server->reset());
  HttpOutcome keeping = exchange({"GET", server->url("/kept"), {}, ""});
  ASSERT_NO_FATAL_FAILURE(useIdleLimit(std::chrono::seconds(5)));
  HttpOutcome plain = exchange({"GET", server->url("/kept"), {}, ""});
  ASSERT_FALSE(plain.failed()) << failureText(plain);
  EXPECT_EQ(plain.response->body, "kept");
  EXPECT_EQ(pairsOf(plain.response->headers), Headers());
  EXPECT_EQ(pairsOf(keeping.response->headers), kept);
  auto records = server->records();
  ASSERT_TRUE(records) << records.error().text;
  ASSERT_EQ(records->requests.size(), 2u);
  EXPECT_EQ(records->requests[1].headers, records->requests[0].headers);
}

// libcurl hands HTTP/2 fields over as lines too, their names in the lower
// case HTTP/2 sends; a trailer is not a header field.
TEST(HttpEngineKeptHeaders, KeepsTheListedFieldsOfAnHttp2Response) {
  if (!test::installed(test::nghttpdProgram)) {
    GTEST_SKIP() << "nghttpd is not installed (scripts/setup.sh)";
  }
  test::Http2Service server;
  // Without a length, libcurl reads on to the end of the stream, and so to
  // the trailer.
  ASSERT_TRUE(
      server.start({{"item.json", R"({"id":1})"}},
                   {"--trailer=x-trailed: late", "--no-content-length"}));
  Result<CurlGlobal> global = CurlGlobal::init();
  ASSERT_TRUE(global) << global.error().text;
  HttpEngineOptions options;
  options.idleLimit = std::chrono::seconds(5);
  options.network.caFile = (server.folder() / "ca.pem").string();
  options.keptHeaders = {"Cache-Control", "X-Trailed", "Server"};
  Result<HttpEngine> engine = HttpEngine::create(*global, options);
  ASSERT_TRUE(engine) << engine.error().text;
  HttpOutcome outcome =
      test::exchangeOne(*engine, {"GET", server.url("/item.json"), {}, ""}, 1);
  ASSERT_FALSE(outcome.failed()) << failureText(outcome);
  EXPECT_EQ(outcome.response->body, R"({"id":1})");
  const Headers headers = pairsOf(outcome.response->headers);
  ASSERT_EQ(headers.size(), 2u) << ::testing::PrintToString(headers);
  EXPECT_EQ(headers[0].first, "server");
  EXPECT_TRUE(headers[0].second.starts_with("nghttpd")) << headers[0].second;
  EXPECT_EQ(headers[1], (std::pair<std::string, std::string>("cache-control",
                                                             "max-age=3600")));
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

// A sink that wants no more of a body ends its exchange there and then,
// however much more the service would send, with the final response's
// status and no body; the engine goes on with the others.
TEST_F(HttpEngineTest, ARefusedBodyEndsItsExchangeAtOnceWithItsStatus) {
  const std::string script =
      fmt::format(R"({{"routes": [
      {{"path": "/endless", "response": {{"body": "{}", "chunked": true,
          "endless": true}}}},
      {{"path": "/large", "response": {{"body": "{}"}}}},
      {{"path": "/small", "response": {{"reason": "Small Thing",
          "body": "abc"}}}},
      {{"path": "/moved", "redirect_chain": {{"hops": 1, "to": "/endless"}}}},
      {{"path": "/fine", "response": {{"body": "fine"}}}}]}})",
                  std::string(16 * 1024, 'e'), std::string(1 << 20, 'l'));
  auto server = ScriptedServer::start({.script = script});
  ASSERT_TRUE(server) << server.error().text;
  test::RefusingSink sink;
  engine_->setBodySink(&sink);

  struct Case {
    const char* path;
    std::optional<std::size_t> allowed;  // none: taken whole
    const char* statusText;
    const char* finalPath;
  };
  const Case cases[] = {
      {"/endless", 100 * 1024, "200 OK", "/endless"},
      {"/large", 1024, "200 OK", "/large"},
      // The only piece, and the last: the body is all in when refused.
      {"/small", 0, "200 Small Thing", "/small"},
      {"/moved", 50 * 1024, "200 OK", "/endless"},
      {"/fine", std::nullopt, "200 OK", "/fine"},
  };
  std::vector<HttpRequest> requests;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].allowed) sink.allow(i, *cases[i].allowed);
    requests.push_back({"GET", server->url(cases[i].path), {}, ""});
  }
  std::vector<HttpOutcome> outcomes =
      exchangeAllWithin(requests, std::chrono::seconds(20));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.path);
    const HttpOutcome& outcome = outcomes[i];
    ASSERT_TRUE(outcome.response.has_value()) << failureText(outcome);
    EXPECT_EQ(outcome.response->statusText, c.statusText);
    EXPECT_EQ(outcome.response->statusCode, 200);
    EXPECT_EQ(outcome.response->finalUrl, server->url(c.finalPath));
    EXPECT_EQ(outcome.response->body, "");
    EXPECT_EQ(sink.refused(i), c.allowed.has_value());
    EXPECT_EQ(sink.offeredAfterRefusal(i), 0u);
    if (c.allowed) {
      EXPECT_EQ(failureText(outcome), "response body refused");
    } else {
      EXPECT_FALSE(outcome.failed()) << failureText(outcome);
      EXPECT_EQ(sink.body(i), "fine");
    }
  }

  // A kept connection that carried a refused body is closed: the next
  // exchange opens one of its own. A fresh engine keeps no other.
  ASSERT_NO_FATAL_FAILURE(useIdleLimit(std::chrono::seconds(5)));
  ASSERT_TRUE(server->reset());
  ASSERT_FALSE(exchange({"GET", server->url("/fine"), {}, ""}).failed());
  test::RefusingSink fresh;
  fresh.allow(7, 1024);
  engine_->setBodySink(&fresh);
  HttpOutcome refused = exchange({"GET", server->url("/large"), {}, ""});
  EXPECT_EQ(failureText(refused), "response body refused");
  engine_->setBodySink(nullptr);
  HttpOutcome next = exchange({"GET", server->url("/fine"), {}, ""});
  ASSERT_FALSE(next.failed()) << failureText(next);
  EXPECT_EQ(next.response->body, "fine");
  auto records = server->records();
  ASSERT_TRUE(records) << records.error().text;
  ASSERT_EQ(records->requests.size(), 3u);
  EXPECT_EQ(records->requests[1].connection, records->requests[0].connection);
  EXPECT_NE(records->requests[2].connection, records->requests[1].connection);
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

TEST_F(HttpEngineTest, RefusesHeadersHttpDoesNotAllowBeforeSendingAnything) {
  auto server = ScriptedServer::start({});
  ASSERT_TRUE(server) << server.error().text;
  const std::pair<HttpHeader, std::string> cases[] = {
      {{"x y", "1"}, R"(invalid header field name "x y")"},
      {{"", "1"}, R"(invalid header field name "")"},
      {{"X:Colon", "1"}, R"(invalid header field name "X:Colon")"},
      {{"X-Line", "a\r\nX-Injected: 1"},
       R"(invalid header field value for "X-Line")"},
      {{"X-Feed", "a\nb"}, R"(invalid header field value for "X-Feed")"},
      {{"X-Nul", std::string("a\0b", 3)},
       R"(invalid header field value for "X-Nul")"},
  };
  for (const auto& [header, cause] : cases) {
    HttpOutcome outcome =
        exchange({"GET", server->url("/h"), {{"X-Fine", "1"}, header}, ""});
    EXPECT_EQ(failureText(outcome),
              "Get \"" + server->url("/h") + "\": " + cause);
  }
  auto records = server->stop();
  ASSERT_TRUE(records) << records.error().text;
  EXPECT_EQ(records->totalConnections, 0u);
}

// libcurl builds a request's head in a buffer of 1 MiB and takes one that
// does not fit for running out of memory. Such a request is too large, and
// fails as such, before anything is sent; one a little under the limit
// goes out whole.
TEST_F(HttpEngineTest, ARequestTooLargeToSendFailsAsSuch) {
  auto server = ScriptedServer::start({.script = R"({"routes": [
      {"prefix": "/", "response": {"body": "fine"}}]})"});
  ASSERT_TRUE(server) << server.error().text;
  const std::size_t mebibyte = std::size_t{1} << 20;
  struct Case {
    const char* name;
    std::string url;
    std::string headerValue;  // of X-Big, when not empty
    std::string cause;        // empty: it goes out
  };
  const Case cases[] = {
      {"a header value of 10 MB", server->url("/h"),
       std::string(10 * mebibyte, 'h'), "request headers too large"},
      {"a GET address of 7 MB",
       server->url("/g?q=" + std::string(7 * mebibyte, 'q')), "",
       "request URL too long"},
      {"an address of 9 MB, past what libcurl's setter takes",
       server->url("/g?q=" + std::string(9 * mebibyte, 'q')), "",
       "request URL too long"},
      // Over only with what libcurl adds: Host, User-Agent and the like.
      {"a head a few bytes under the limit", server->url("/h"),
       std::string(mebibyte - 64, 'h'), "request headers too large"},
      {"a header value of 900 kB", server->url("/h"),
       std::string(900 * 1000, 'h'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server->reset());
    std::vector<HttpHeader> headers;
    if (!c.headerValue.empty()) headers.push_back({"X-Big", c.headerValue});
    HttpOutcome outcome = exchange({"GET", c.url, headers, ""});
    auto records = server->records();
    ASSERT_TRUE(records) << records.error().text;
    if (c.cause.empty()) {
      ASSERT_FALSE(outcome.failed()) << failureText(outcome).substr(0, 200);
      ASSERT_EQ(records->requests.size(), 1u);
      EXPECT_TRUE(records->requests[0].header("X-Big") == c.headerValue);
      continue;
    }
    const std::string expected = "Get \"" + c.url + "\": " + c.cause;
    EXPECT_TRUE(failureText(outcome) == expected)
        << failureText(outcome).substr(0, 100) << " ... "
        << failureText(outcome).substr(
               std::max<std::size_t>(failureText(outcome).size(), 100) - 100);
    EXPECT_EQ(records->totalRequests, 0u);
  }
}

TEST_F(HttpEngineTest, KeepsConnectionsAndInFlightWithinTheLimit) {
  auto server = ScriptedServer::start({.script = R"({"routes": [
      {"prefix": "/", "response": {"delay": 0.005, "body": "ok"}}]})"});
  ASSERT_TRUE(server) << server.error().text;
  for (std::size_t limit : {std::size_t{6}, std::size_t{2}}) {
    SCOPED_TRACE(limit);
    ASSERT_TRUE(server->reset());
    engine_->setConnectionsPerHost(static_cast<std::int64_t>(limit));
    std::vector<HttpRequest> requests;
    for (int i = 0; i < 150; ++i) {
      requests.push_back(
          {"GET", server->url("/n" + std::to_string(i)), {}, ""});
    }
    std::vector<HttpOutcome> outcomes = exchangeAll(requests, limit);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      ASSERT_FALSE(outcomes[i].failed()) << failureText(outcomes[i]);
      EXPECT_EQ(outcomes[i].response->finalUrl, requests[i].url);
    }
    auto records = server->records();
    ASSERT_TRUE(records) << records.error().text;
    EXPECT_EQ(records->totalRequests, requests.size());
    EXPECT_LE(records->maxInFlight, limit);
    // The first round opens them; the second reuses what the first kept.
    EXPECT_LE(records->totalConnections, limit);
  }
}

TEST_F(HttpEngineTest, ABodyHandedBackHoldsOnlyTheNextResponse) {
  const std::string large(200000, 'L');
  const std::string script = R"({"routes": [
      {"path": "/large", "response": {"body": ")" +
                             large + R"("}},
      {"path": "/small", "response": {"body": "s"}},
      {"path": "/chunked", "response": {"body": "in pieces", "chunked": true,
          "chunk_size": 2}},
      {"path": "/empty", "response": {"body": ""}}]})";
  auto server = ScriptedServer::start({.script = script});
  ASSERT_TRUE(server) << server.error().text;
  // One exchange after another on the same reused transfer, large and
  // small, with and without an announced length: nothing of an earlier
  // response may show in a later one.
  const std::pair<const char*, std::string> sequence[] = {
      {"/large", large}, {"/small", "s"},
      {"/large", large}, {"/chunked", "in pieces"},
      {"/empty", ""},    {"/large", large},
      {"/empty", ""},    {"/chunked", "in pieces"},
      {"/small", "s"},
  };
  for (const auto& [path, body] : sequence) {
    SCOPED_TRACE(path);
    HttpOutcome outcome = exchange({"GET", server->url(path), {}, ""});
    ASSERT_FALSE(outcome.failed()) << failureText(outcome);
    EXPECT_EQ(outcome.response->body, body);
  }
}

// The service hangs up on the second POST of a kept connection after
// reading it. libcurl would send it again on a new connection, and a
// service that acted on it would act twice.
TEST_F(HttpEngineTest, APostIsNeverSentTwice) {
  auto server = ScriptedServer::start({.script = R"({"routes": [
      {"prefix": "/", "responses": [{"body": "first"},
                                    {"reset_before_headers": true},
                                    {"body": "again"}]}]})"});
  ASSERT_TRUE(server) << server.error().text;
  HttpOutcome first = exchange({"POST", server->url("/order"), {}, "{}"});
  ASSERT_FALSE(first.failed()) << failureText(first);
  HttpOutcome second = exchange({"POST", server->url("/order"), {}, "{}"});
  EXPECT_EQ(failureText(second), "Post \"" + server->url("/order") + "\": EOF");
  auto records = server->records();
  ASSERT_TRUE(records) << records.error().text;
  EXPECT_EQ(records->totalRequests, 2u);

  // A GET may go again: asking twice changes nothing.
  ASSERT_TRUE(server->reset());
  ASSERT_FALSE(exchange({"GET", server->url("/a"), {}, ""}).failed());
  HttpOutcome get = exchange({"GET", server->url("/a"), {}, ""});
  ASSERT_FALSE(get.failed()) << failureText(get);
  EXPECT_EQ(get.response->body, "again");
}

TEST_F(HttpEngineTest, AnAddressWithoutAHostFailsBeforeAnythingIsSent) {
  for (const char* url : {"https://", "http:///v1/x", "http://user@:80/"}) {
    HttpOutcome outcome = exchange({"POST", url, {}, "{}"});
    EXPECT_EQ(failureText(outcome),
              "Post \"" + std::string(url) + "\": no host in request URL");
  }
}

// A peer that takes the connection and never says a word of TLS.
// Exchanges given up while the service is still answering never come back,
// and the engine goes on with the next ones.
TEST_F(HttpEngineTest, AbandonedExchangesNeverComeBackAndTheNextOnesWork) {
  auto server = ScriptedServer::start({.script = R"({"routes": [
      {"path": "/slow", "response": {"delay": 30, "body": "late"}},
      {"path": "/fast", "response": {"body": "ok"}}]})"});
  ASSERT_TRUE(server) << server.error().text;
  for (std::uint64_t tag = 1; tag <= 3; ++tag) {
    engine_->start({"GET", server->url("/slow"), {}, ""}, tag);
  }
  std::vector<HttpCompletion> completed;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    engine_->waitForCompletions(completed, std::chrono::milliseconds(50));
    auto records = server->records();
    ASSERT_TRUE(records) << records.error().text;
    if (records->totalRequests == 3) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
  }
  engine_->abandonAll();
  EXPECT_EQ(engine_->inFlight(), 0u);
  engine_->waitForCompletions(completed, std::chrono::milliseconds(200));

  HttpOutcome outcome = exchange({"GET", server->url("/fast"), {}, ""});
  ASSERT_FALSE(outcome.failed()) << failureText(outcome);
  EXPECT_EQ(outcome.response->body, "ok");
  EXPECT_TRUE(completed.empty());
}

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

}  // namespace
}  // namespace jsonbatch::transport
