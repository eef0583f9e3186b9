// The exchange engine against HTTP/2 services that refuse streams, go away
// or send more headers than libcurl reads: nghttpd where it can be told to,
// the scripted HTTP/2 server where it cannot. Whether a request is sent
// again hangs on whether the service provably never processed it.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/engine_exchanges.h"
#include "support/scripted_http2_server.h"
#include "support/tls_proxy_servers.h"
#include "transport/http_engine.h"

namespace jsonbatch::transport {
namespace {

using namespace std::chrono_literals;
using test::failureText;
using test::Http2Stream;
using test::ScriptedHttp2Server;

class HttpEngineHttp2 : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<CurlGlobal> global = CurlGlobal::init();
    ASSERT_TRUE(global) << global.error().text;
    global_.emplace(std::move(*global));
  }

  // An engine trusting the test CA in `folder`, as a fresh run would be.
  void open(const std::filesystem::path& folder) {
    HttpEngineOptions options;
    options.idleLimit = 10s;
    options.network.caFile = (folder / "ca.pem").string();
    Result<HttpEngine> engine = HttpEngine::create(*global_, options);
    ASSERT_TRUE(engine) << engine.error().text;
    engine_.emplace(std::move(*engine));
  }

  HttpOutcome exchange(HttpRequest request) {
    return test::exchangeOne(*engine_, std::move(request), 1);
  }

  std::optional<CurlGlobal> global_;
  std::optional<HttpEngine> engine_;
};

struct Method {
  const char* name;
  const char* body;
};
constexpr Method kMethods[] = {{"GET", ""}, {"POST", R"({"n":1})"}};

// `Get "URL": cause`, for the plain addresses of these tests.
std::string failureOf(std::string_view method, const std::string& url,
                      std::string_view cause) {
  const std::string word = method == "GET" ? "Get" : "Post";
  return word + " \"" + url + "\": " + std::string(cause);
}

// A stream refused (RST_STREAM with REFUSED_STREAM), or above the last
// stream id a GOAWAY names, was never processed: it goes again on a new
// connection, a POST too, and the answer that follows is the exchange's.
TEST_F(HttpEngineHttp2, AStreamNeverProcessedIsSentAgainPostIncluded) {
  struct Case {
    const char* name;
    const char* refusal;
  };
  const Case cases[] = {
      {"refused", R"({"refuse": true})"},
      {"above a GOAWAY's last stream", R"({"goaway": "unprocessed"})"},
  };
  for (const Case& c : cases) {
    for (const Method& method : kMethods) {
      SCOPED_TRACE(std::string(c.name) + ", " + method.name);
      ScriptedHttp2Server server;
      ASSERT_TRUE(server.start(std::string(R"({"answers": [)") + c.refusal +
                               "," + c.refusal +
                               R"(, {"status": 200, "body": "done"}]})"));
      ASSERT_NO_FATAL_FAILURE(open(server.folder()));
      const std::string url = server.url("/orders");
      HttpOutcome outcome = exchange({method.name, url, {}, method.body});
      ASSERT_FALSE(outcome.failed()) << failureText(outcome);
      EXPECT_EQ(outcome.response->body, "done");
      const std::vector<Http2Stream> streams = server.streams();
      ASSERT_EQ(streams.size(), 3u);
      for (std::size_t i = 0; i < streams.size(); ++i) {
        EXPECT_EQ(streams[i].answer, i);
        EXPECT_EQ(streams[i].connection, i + 1);
      }
      // The body the service acts on came whole.
      EXPECT_EQ(streams.back().body, method.body);
      EXPECT_TRUE(streams.back().ended);
    }
  }
}

// A service that refuses every stream is not asked for ever: after the
// first try and five more the exchange fails, in words that say why,
// where they used to read "EOF" or "http2".
TEST_F(HttpEngineHttp2, AServiceThatNeverProcessesFailsAfterAFewTries) {
  if (!test::installed(test::nghttpdProgram)) {
    GTEST_SKIP() << "nghttpd is not installed (scripts/setup.sh)";
  }
  // Allowed no stream at once, nghttpd refuses each that comes before the
  // client has its settings: every one, since a refused stream's
  // connection is not used again.
  test::Http2Service refusing;
  ASSERT_TRUE(refusing.start({{"item.json", "{}"}},
                             {"--verbose", "--max-concurrent-streams=0"}));
  ScriptedHttp2Server goingAway;
  ASSERT_TRUE(goingAway.start(R"({"answers": [{"goaway": "unprocessed"}]})"));
  for (const Method& method : kMethods) {
    SCOPED_TRACE(method.name);
    const std::string refusedUrl = refusing.url("/item.json");
    const std::size_t before = test::occurrences(
        refusing.frames(), "error=Stream was refused] recv HEADERS");
    ASSERT_NO_FATAL_FAILURE(open(refusing.folder()));
    HttpOutcome refused = exchange({method.name, refusedUrl, {}, method.body});
    EXPECT_EQ(failureText(refused),
              failureOf(method.name, refusedUrl, "stream refused"));
    EXPECT_EQ(test::occurrences(refusing.frames(),
                                "error=Stream was refused] recv HEADERS") -
                  before,
              6u);

    const std::size_t seen = goingAway.streams().size();
    ASSERT_NO_FATAL_FAILURE(open(goingAway.folder()));
    const std::string goneUrl = goingAway.url("/orders");
    HttpOutcome gone = exchange({method.name, goneUrl, {}, method.body});
    EXPECT_EQ(failureText(gone),
              failureOf(method.name, goneUrl,
                        "connection closed by the service (GOAWAY)"));
    EXPECT_EQ(goingAway.streams().size() - seen, 6u);
  }
}

// A GOAWAY that names the stream itself as processed, or a hang-up, leaves
// a request the service may have acted on: a POST is not sent again, and
// the GOAWAY is named.
TEST_F(HttpEngineHttp2, AStreamTheServiceMayHaveProcessedIsNotSentAgain) {
  struct Case {
    const char* answer;
    const char* cause;
  };
  const Case cases[] = {
      {R"({"goaway": "processed"})",
       "connection closed by the service (GOAWAY)"},
      {R"({"hang_up": true})", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    ScriptedHttp2Server server;
    ASSERT_TRUE(server.start(std::string(R"({"answers": [)") + c.answer +
                             R"(, {"status": 200, "body": "twice"}]})"));
    ASSERT_NO_FATAL_FAILURE(open(server.folder()));
    const std::string url = server.url("/orders");
    HttpOutcome outcome = exchange({"POST", url, {}, R"({"n":1})"});
    EXPECT_EQ(failureText(outcome), failureOf("POST", url, c.cause));
    const std::vector<Http2Stream> streams = server.streams();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].body, R"({"n":1})");
  }
}

// What libcurl will not read of an HTTP/2 answer's headers: a list past its
// 128 KiB, or one spread over more frames than nghttp2 takes, is too large
// as an HTTP/1.1 one is; one field over nghttp2's 64 KiB it cannot decode,
// and ends the connection as it does on any answer it cannot read.
TEST_F(HttpEngineHttp2, HeadersTooLargeToReadAreToldAsSuch) {
  auto fields = [](int count, std::size_t bytes) {
    std::string list;
    for (int i = 0; i < count; ++i) {
      list += std::string(i == 0 ? "" : ", ") + R"(["x-field-)" +
              std::to_string(i) + R"(", ")" + std::string(bytes, 'v') + R"("])";
    }
    return list;
  };
  struct Case {
    const char* name;
    std::string answer;
    const char* cause;
  };
  const Case cases[] = {
      {"a list past libcurl's buffer",
       R"({"headers": [)" + fields(3, 45000) + R"(], "body": "{}"})",
       "response headers too large"},
      {"a list of 2 MB",
       R"({"headers": [)" + fields(40, 50000) + R"(], "body": "{}"})",
       "response headers too large"},
      {"one field of 2 MB",
       R"({"large_header": {"name": "x-large", "bytes": 2097152},
           "body": "{}"})",
       "malformed HTTP/2 response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttp2Server server;
    ASSERT_TRUE(server.start(R"({"answers": [)" + c.answer + "]}"));
    ASSERT_NO_FATAL_FAILURE(open(server.folder()));
    const std::string url = server.url("/big");
    HttpOutcome outcome = exchange({"GET", url, {}, ""});
    EXPECT_EQ(failureText(outcome), failureOf("GET", url, c.cause));
    EXPECT_FALSE(outcome.response.has_value());
  }
}

}  // namespace
}  // namespace jsonbatch::transport
