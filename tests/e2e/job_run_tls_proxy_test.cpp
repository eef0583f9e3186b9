// Whole job runs over TLS with HTTP/2 (nghttpd, trusting a test CA through
// SSL_CERT_FILE) and through an HTTP proxy (tinyproxy). The run inherits the
// test's environment, as it would a caller's; what the servers log tells
// what reached them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.h"
#include "support/job_runner.h"
#include "support/log_entries.h"
#include "support/scoped_env.h"
#include "support/scripted_http2_server.h"
#include "support/scripted_server.h"
#include "support/skip_under_wine.h"
#include "support/tls_proxy_servers.h"

namespace jsonbatch {
namespace {

using test::compactJson;
using test::countStreams;
using test::installed;
using test::JobRunner;
using test::numbered;
using test::ScopedEnv;
using test::StreamCounts;
using test::withIndex;

// Why the tests of jobs over HTTP/2 are left out under wine.
constexpr const char* kNoHttp2OverTlsUnderWine =
    "HTTP/2 over TLS: wine's Schannel does not complete the handshake with "
    "nghttpd or the scripted HTTP/2 server (nghttpd resets it)";

// A job for `service` over https, `members` besides the address.
json::Object jobFor(const test::Http2Service& service, std::string_view path,
                    json::Object members) {
  return test::jobAt(service.hostPort(), path, std::move(members),
                     test::Scheme::https);
}

// nghttpd, logging its frames, answering a POST with its body and a GET
// with a file from htdocs.
bool startEchoing(
    test::Http2Service& service,
    const std::vector<std::pair<std::string, std::string>>& files) {
  return service.start(files, {"--verbose", "--echo-upload"});
}

TEST(JobRunTls, AnswersComeOverHttp2WithinTheLimit) {
  SKIP_UNDER_WINE(kNoHttp2OverTlsUnderWine);
  if (!installed(test::nghttpdProgram)) {
    GTEST_SKIP() << "nghttpd is not installed (scripts/setup.sh)";
  }
  test::Http2Service service;
  ASSERT_TRUE(startEchoing(service, {{"item.json", R"({"data": {"id": 1}})"}}));
  ScopedEnv trust("SSL_CERT_FILE", (service.folder() / "ca.pem").string());

  // nghttpd speaks nothing but HTTP/2, so every stream in its log is a
  // request that went over HTTP/2.
  const json::Array posted = numbered(40);
  {
    JobRunner run;
    run.run(jobFor(service, "/echo",
                   {{"method", "POST"}, {"connPool", 4}, {"data", posted}}));
    ASSERT_EQ(run.outcome.exitStatus, 0) << run.outcome.err;
    EXPECT_EQ(compactJson(run.result()),
              compactJson(json::Object{{"data", withIndex(posted)}}));
  }
  const std::string afterPosts = service.frames();
  StreamCounts posts = countStreams(afterPosts);
  EXPECT_EQ(posts.streams, 40);
  EXPECT_GE(posts.connections, 1);
  EXPECT_LE(posts.mostAtOnce, 4);

  JobRunner run;
  run.run(jobFor(service, "/item.json",
                 {{"method", "GET"}, {"connPool", 3}, {"data", numbered(12)}}));
  ASSERT_EQ(run.outcome.exitStatus, 0) << run.outcome.err;
  json::Array slots = run.slots();
  ASSERT_EQ(slots.size(), 12u);
  for (std::size_t k = 0; k < slots.size(); ++k) {
    EXPECT_EQ(compactJson(slots[k]),
              R"({"id":1,"index":)" + std::to_string(k) + "}");
  }
  StreamCounts gets = countStreams(service.frames().substr(afterPosts.size()));
  EXPECT_EQ(gets.streams, 12);
  EXPECT_LE(gets.mostAtOnce, 3);

  // HTTP/2 sends no reason phrase: the status text has the code's own.
  JobRunner missing;
  missing.run(jobFor(service, "/missing.json",
                     {{"method", "GET"}, {"data", numbered(1)}}));
  ASSERT_EQ(missing.outcome.exitStatus, 0) << missing.outcome.err;
  json::Array missingSlots = missing.slots();
  ASSERT_EQ(missingSlots.size(), 1u);
  std::optional<test::ErrorRecord> record = test::errorRecord(missingSlots[0]);
  ASSERT_TRUE(record) << compactJson(missingSlots[0]);
  EXPECT_EQ(record->status, 404);
  EXPECT_EQ(record->statusString, "404 Not Found");
}

// Answers larger than libcurl's receive buffer, several at once: with
// several HTTP/2 streams on one connection, libcurl 7.88 now and then left
// answers that had fully arrived unread until the idle limit (5 minutes)
// failed them. Each run here is cut short long before that, and several are
// made, as the stall came only some of the time.
TEST(JobRunTls, LargeAnswersOverHttp2NeverStall) {
  SKIP_UNDER_WINE(kNoHttp2OverTlsUnderWine);
  if (!installed(test::nghttpdProgram)) {
    GTEST_SKIP() << "nghttpd is not installed (scripts/setup.sh)";
  }
  const std::string large(512 * 1024, 'x');
  test::Http2Service service;
  ASSERT_TRUE(startEchoing(
      service, {{"large.json", R"({"data": {"large": ")" + large + R"("}})"}}));
  ScopedEnv trust("SSL_CERT_FILE", (service.folder() / "ca.pem").string());

  for (int attempt = 0; attempt < 10; ++attempt) {
    SCOPED_TRACE("run " + std::to_string(attempt));
    JobRunner run;
    run.timeLimit = std::chrono::seconds(20);
    run.run(
        jobFor(service, "/large.json",
               {{"method", "GET"}, {"connPool", 10}, {"data", numbered(60)}}));
    ASSERT_FALSE(run.outcome.timedOut) << "the run stalled";
    ASSERT_EQ(run.outcome.exitStatus, 0) << run.outcome.err;
    json::Array slots = run.slots();
    ASSERT_EQ(slots.size(), 60u);
    for (const json::Value& slot : slots) {
      const json::Object* answer = slot.if_object();
      const json::Value* text =
          answer == nullptr ? nullptr : answer->if_contains("large");
      ASSERT_TRUE(text != nullptr && text->is_string() &&
                  text->get_string() == large)
          << compactJson(slot).substr(0, 200);
    }
  }
}

TEST(JobRunTls, AnUntrustedCertificateGivesRecordsAndNothingIsSent) {
  if (!installed(test::nghttpdProgram)) {
    GTEST_SKIP() << "nghttpd is not installed (scripts/setup.sh)";
  }
  test::Http2Service service;
  ASSERT_TRUE(startEchoing(service, {{"item.json", R"({"data": {"id": 1}})"}}));
  // A CA that signed nothing this server has: verification must fail.
  ScopedEnv distrust("SSL_CERT_FILE",
                     (service.folder() / "other.pem").string());

  JobRunner run;
  run.run(jobFor(service, "/item.json",
                 {{"method", "GET"}, {"connPool", 2}, {"data", numbered(3)}}));
  ASSERT_EQ(run.outcome.exitStatus, 0) << run.outcome.err;
  json::Array slots = run.slots();
  ASSERT_EQ(slots.size(), 3u);
  const std::string address = service.url("/item.json");
  for (const json::Value& slot : slots) {
    std::optional<test::ErrorRecord> record = test::errorRecord(slot);
    ASSERT_TRUE(record) << compactJson(slot);
    EXPECT_EQ(record->status, 0);
    EXPECT_EQ(record->statusString, "");
    EXPECT_TRUE(record->reason.starts_with("Get \"" + address + "\": tls: "))
        << record->reason;
    EXPECT_NE(record->reason.find("certificate"), std::string::npos)
        << record->reason;
    EXPECT_EQ(record->url, address);
  }
  // No request reached the server, over TLS or any other way.
  EXPECT_EQ(countStreams(service.frames()).streams, 0);
}

// A POST whose stream the service refused, or left above a GOAWAY's last
// stream, was never processed: the run sends it again and stores the
// answer that follows, with nothing said on the terminal's streams.
TEST(JobRunTls, PostsTheServiceNeverProcessedAreSentAgain) {
  SKIP_UNDER_WINE(kNoHttp2OverTlsUnderWine);
  test::ScriptedHttp2Server service;
  ASSERT_TRUE(service.start(R"({"answers": [{"refuse": true},
      {"goaway": "unprocessed"}, {"status": 200, "body": "{\"ok\": true}"}]})"));
  ScopedEnv trust("SSL_CERT_FILE", (service.folder() / "ca.pem").string());
  const json::Array posted = numbered(3);
  JobRunner run;
  run.run(test::jobAt(service.hostPort(), "/orders",
                      {{"method", "POST"}, {"connPool", 1}, {"data", posted}},
                      test::Scheme::https));
  ASSERT_EQ(run.outcome.exitStatus, 0) << run.outcome.err;
  EXPECT_EQ(run.outcome.out, "");
  EXPECT_EQ(run.outcome.err, "");
  json::Array slots = run.slots();
  ASSERT_EQ(slots.size(), 3u);
  for (std::size_t k = 0; k < slots.size(); ++k) {
    EXPECT_EQ(compactJson(slots[k]),
              R"({"index":)" + std::to_string(k) + R"(,"ok":true})");
  }
  const std::vector<test::Http2Stream> streams = service.streams();
  ASSERT_EQ(streams.size(), 5u);
  EXPECT_EQ(streams[2].body, compactJson(posted[0]));
}

// A proxy that cannot be reached is named in every element's record.
TEST(JobRunProxy, ARecordNamesAProxyThatCannotBeReached) {
  Result<test::ScriptedServer> service =
      test::ScriptedServer::start({.script = R"({"routes": [
      {"method": "POST", "path": "/echo", "response": {"echo": true}}]})"});
  ASSERT_TRUE(service) << service.error().text;
  const std::string proxy =
      "http://me:s3cret@127.0.0.1:" + std::to_string(test::unusedPort());
  ScopedEnv variable("HTTP_PROXY", proxy);
  ScopedEnv exempt("NO_PROXY", "");
  JobRunner run;
  run.run(test::jobAt(*service, "/echo",
                      {{"method", "POST"}, {"data", numbered(2)}}));
  ASSERT_EQ(run.outcome.exitStatus, 0) << run.outcome.err;
  std::string masked = proxy;
  masked.replace(masked.find("s3cret"), 6, "***");
  for (const json::Value& slot : run.slots()) {
    std::optional<test::ErrorRecord> record = test::errorRecord(slot);
    ASSERT_TRUE(record) << compactJson(slot);
    EXPECT_EQ(record->reason, "Post \"" + service->url("/echo") + "\": proxy " +
                                  masked + ": connection refused");
  }
}

TEST(JobRunProxy, PlainRequestsGoThroughTheProxyUnlessTheHostIsExempt) {
  if (!installed(test::tinyproxyProgram)) {
    GTEST_SKIP() << "tinyproxy is not installed (scripts/setup.sh)";
  }
  Result<test::ScriptedServer> service =
      test::ScriptedServer::start({.script = R"({"routes": [
      {"method": "POST", "path": "/echo", "response": {"echo": true}}]})"});
  ASSERT_TRUE(service) << service.error().text;
  test::HttpProxy proxy;
  ASSERT_TRUE(proxy.start("Connect"));
  // tinyproxy logs the request line of each request it forwards.
  const std::string requestLine = "POST " + service->url("/echo") + " HTTP/1.1";

  const test::ProxyCase cases[] = {
      {"through the proxy", "HTTP_PROXY", "", true},
      {"the host exempt", "HTTP_PROXY", "127.0.0.1", false},
      {"a proxy for https only", "HTTPS_PROXY", "", false},
  };
  const json::Array elements = numbered(6);
  for (const test::ProxyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const test::ProxyVariables variables(c, proxy);
    ASSERT_TRUE(service->reset());
    const std::size_t before = test::occurrences(proxy.log(), requestLine);

    // tinyproxy keeps no connection, yet answers in HTTP/1.1 without saying
    // so; on a busy machine its hang-up can come after the next POST left
    // on that connection, which then fails rather than go twice. One
    // connection per element keeps the test about the proxy.
    JobRunner run;
    run.run(test::jobAt(*service, "/echo",
                        {{"method", "POST"},
                         {"connPool", static_cast<double>(elements.size())},
                         {"data", elements}}));
    ASSERT_EQ(run.outcome.exitStatus, 0) << run.outcome.err;
    EXPECT_EQ(compactJson(run.result()),
              compactJson(json::Object{{"data", withIndex(elements)}}));

    const std::size_t forwarded =
        test::occurrences(proxy.log(), requestLine) - before;
    EXPECT_EQ(forwarded, c.proxied ? elements.size() : 0u);
    Result<test::ServerRecords> records = service->records();
    ASSERT_TRUE(records) << records.error().text;
    ASSERT_EQ(records->requests.size(), elements.size());
    for (const test::RecordedRequest& request : records->requests) {
      // The proxy announces itself to the service.
      EXPECT_EQ(request.header("Via").has_value(), c.proxied);
    }
  }
}

TEST(JobRunProxy, HttpsJobsTunnelThroughTheProxyAndStillVerify) {
  SKIP_UNDER_WINE(kNoHttp2OverTlsUnderWine);
  if (!installed(test::nghttpdProgram) || !installed(test::tinyproxyProgram)) {
    GTEST_SKIP() << "nghttpd or tinyproxy is not installed (scripts/setup.sh)";
  }
  test::Http2Service service;
  ASSERT_TRUE(startEchoing(service, {{"item.json", R"({"data": {"id": 1}})"}}));
  test::HttpProxy proxy;
  ASSERT_TRUE(proxy.start("Connect"));
  ScopedEnv variable("HTTPS_PROXY", proxy.url());
  ScopedEnv exempt("NO_PROXY", "");

  struct Case {
    const char* trusted;
    bool answered;
  };
  const Case cases[] = {{"ca.pem", true}, {"other.pem", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trusted);
    ScopedEnv trust("SSL_CERT_FILE", (service.folder() / c.trusted).string());
    JobRunner run;
    run.run(
        jobFor(service, "/item.json",
               {{"method", "GET"}, {"connPool", 2}, {"data", numbered(4)}}));
    ASSERT_EQ(run.outcome.exitStatus, 0) << run.outcome.err;
    json::Array slots = run.slots();
    ASSERT_EQ(slots.size(), 4u);
    for (std::size_t k = 0; k < slots.size(); ++k) {
      if (c.answered) {
        EXPECT_EQ(compactJson(slots[k]),
                  R"({"id":1,"index":)" + std::to_string(k) + "}");
      } else {
        std::optional<test::ErrorRecord> record = test::errorRecord(slots[k]);
        ASSERT_TRUE(record) << compactJson(slots[k]);
        EXPECT_NE(record->reason.find(": tls: "), std::string::npos)
            << record->reason;
      }
    }
  }
  // Only tunnels went to the server, never a request in the clear.
  const std::string log = proxy.log();
  EXPECT_GE(test::occurrences(log, "CONNECT " + service.hostPort() + " "), 2u)
      << log;
  EXPECT_EQ(test::occurrences(log, "GET "), 0u) << log;
  EXPECT_EQ(countStreams(service.frames()).streams, 4);
}

}  // namespace
}  // namespace jsonbatch
