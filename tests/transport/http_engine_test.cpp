// The exchange engine against real servers on loopback: what reaches the
// wire, what comes back, which fields are kept, and how bodies, limits and
// abandoned exchanges end. Redirects, deadlines and the failure texts of
// broken exchanges have files of their own (http_engine_*_test.cpp).

#include "transport/http_engine.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/engine_exchanges.h"
#include "support/engine_fixture.h"
#include "support/refusing_sink.h"
#include "support/scripted_server.h"
#include "support/tls_proxy_servers.h"

namespace jsonbatch::transport {
namespace {

using test::failureText;
using test::Headers;
using test::HttpEngineTest;
using test::RecordedRequest;
using test::ScriptedServer;
using test::sorted;
using test::statusOf;

// The comparison is exact, so a field that libcurl adds by itself, such as its usual Accept, fails
// a case just as a missing one does. The four cases cover what the engine adds, what it replaces
// and what it leaves to the caller.
TEST_F(HttpEngineTest, TheServiceReceivesExactlyTheCallersHeaders) {
  auto server = ScriptedServer::start({.script = R"({"routes": [
      {"prefix": "/", "response": {"body": "fine"}}]})"});
  ASSERT_TRUE(server) << server.error().text;
  // The server listens on a port of its own choosing, so the Host field has to name the port as
  // well as the address.
  std::string host = "127.0.0.1:" + std::to_string(server->port());
  // Over a megabyte, where libcurl would otherwise ask to continue first.
  std::string bigBody(1100 * 1000, 'b');
  const std::string userAgent = std::string("jsonbatch/") + kVersion;

  struct Case {
    const char* name;
    HttpRequest request;
    Headers received;  // besides Host
  };
  // In the second case the caller's Host and Content-Length are dropped whatever their letter
  // case: the wire carries 1100000 as the length, not 3. X-Dup and x-dup stay two fields with
  // their own spelling, and an empty X-Empty is still sent. An empty User-Agent, by contrast,
  // takes that field out altogether.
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
    // Clears what the server recorded for the case before; without it the check for exactly one
    // request below would fail from the second case on.
    ASSERT_TRUE(server->reset());
    HttpOutcome outcome = exchange(c.request);
    ASSERT_FALSE(outcome.failed()) << failureText(outcome);
    EXPECT_EQ(statusOf(outcome), "200 OK");
    auto records = server->records();
    ASSERT_TRUE(records) << records.error().text;
    ASSERT_EQ(records->requests.size(), 1u);
    const RecordedRequest& received = records->requests[0];
    // Host is the same in all cases, so it is added here and not listed in the table. It is the
    // server's own address even where the caller asked for elsewhere.example.
    Headers expected = c.received;
    expected.emplace_back("Host", host);
    // Sorting both sides leaves the order on the wire unchecked, while the number of fields, their
    // spelling and their values must all agree.
    EXPECT_EQ(sorted(received.headers), sorted(expected));
    // For the big POST this also shows that the caller's Content-Length of 3 did not cut the body
    // short.
    EXPECT_EQ(received.body, c.request.body);
    EXPECT_EQ(received.method, c.request.method);
  }
}

// The server has no routes and answers 404, which is enough here: the test is about the request
// target it recorded, not about the answer.
TEST_F(HttpEngineTest, SendsThePathAndQueryAsWritten) {
  auto server = ScriptedServer::start({});
  ASSERT_TRUE(server) << server.error().text;
  // By default libcurl removes dot segments, which would turn /a/./b/../c into /a/c. The targets
  // also hold percent escapes, a double slash and dots inside the query, all of which must arrive
  // untouched.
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
  // An empty reason leaves the space after the code in place, giving "200 ", and the doubled and
  // trailing spaces of the last reason survive. Trimming anywhere on the way would break these.
  const std::pair<const char*, const char*> cases[] = {
      {"/custom", "200 Fine Thanks"},
      {"/empty", "200 "},
      {"/odd", "599 Own  Words "},
  };
  for (auto [path, statusText] : cases) {
    HttpOutcome outcome = exchange({"GET", server->url(path), {}, ""});
    ASSERT_FALSE(outcome.failed()) << failureText(outcome);
    EXPECT_EQ(outcome.response->statusText, statusText);
    // stoi reads the leading digits and stops at the space, so "599 Own  Words " gives 599 and the
    // table need not repeat the code.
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
  // Unpacking depends on who asked, not on what was asked for: the first two cases put the same
  // gzip on the wire, yet the body stays packed when the caller wrote the field. With a Range
  // field the engine sends no Accept-Encoding at all, so the bytes come back as the service holds
  // them.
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
      // Stops here on a body too short to hold the two bytes compared next, so that a missing body
      // shows as a wrong size.
      ASSERT_GE(body.size(), 2u);
      EXPECT_EQ(body.substr(0, 2), "\x1f\x8b");  // the gzip magic, as sent
    }
    auto records = server->records();
    ASSERT_TRUE(records) << records.error().text;
    ASSERT_EQ(records->requests.size(), 1u);
    // An empty optional on the expected side means the field must be absent, which is not the same
    // as present with an empty value.
    EXPECT_EQ(records->requests[0].header("Accept-Encoding"),
              c.acceptEncodingSent);
  }
}

// Keeps order, duplicates and spelling, so a comparison with the result also checks that the
// engine hands fields back in the order they came.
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
  // The names are deliberately spelled unlike the server's, for matching must ignore letter case.
  // What comes back carries the service's spelling, as x-ratelimit-limit does below although it
  // was asked for in capitals.
  options.keptHeaders = {"x-ratelimit-remaining",
                         "X-RATELIMIT-LIMIT",
                         "Retry-After",
                         "X-Hop",
                         "x-folded",
                         "X-Empty"};
  // A fatal failure inside a helper returns from the helper alone; this wrapper ends the test too,
  // before it goes on with an engine that was not set up.
  ASSERT_NO_FATAL_FAILURE(useOptions(std::move(options)));
  // Whitespace around a value is trimmed, so " \t 7 \t" becomes "7", and a folded line is joined
  // with one space. Both Retry-After fields stay, in order and not merged, while X-Unlisted is
  // gone.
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
  // Following /moved must not let its 99 or X-Hop through, so it expects the same list as /kept.
  // /loop sends its field with every hop, yet a single 3 comes back, from the redirect at which
  // the engine gave up.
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
    // The allowance belongs to one exchange, the one numbered 7, which is the number the refused
    // case relies on exchange() using. Zero bytes means that the first piece offered is turned
    // down.
    sink.allow(7, 0);
    // The engine gets a bare pointer to a sink that lives for one pass of the loop, so it is set
    // again on each pass before anything is exchanged. With a null pointer the body is collected
    // in the response instead.
    engine_->setBodySink(c.refused ? &sink : nullptr);
    HttpOutcome outcome = exchange({"GET", server->url(c.path), {}, ""});
    EXPECT_EQ(failureText(outcome), c.failure);
    // Asserted for the failing cases as well: a refused body and a redirect loop report a failure
    // and still hand back the response they got.
    ASSERT_TRUE(outcome.response.has_value());
    EXPECT_EQ(pairsOf(outcome.response->headers), c.headers);
  }
  // Leaves no pointer to a sink of the loop behind, whichever case came last.
  engine_->setBodySink(nullptr);

  // An engine asked to keep nothing keeps nothing, and sends what it sent.
  ASSERT_TRUE(server->reset());
  // Taken with the engine that still has its list; the next one comes from an engine built without
  // a list. The two requests are then compared field by field, so keeping fields must not change
  // what is sent.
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
  // Declared before the engine and so destroyed after it, since the engine is created from it.
  Result<CurlGlobal> global = CurlGlobal::init();
  ASSERT_TRUE(global) << global.error().text;
  HttpEngineOptions options;
  options.idleLimit = std::chrono::seconds(5);
  options.network.caFile = (server.folder() / "ca.pem").string();
  // X-Trailed is listed on purpose: its absence from the result can then only come from its being
  // a trailer, not from its not being asked for.
  options.keptHeaders = {"Cache-Control", "X-Trailed", "Server"};
  Result<HttpEngine> engine = HttpEngine::create(*global, options);
  ASSERT_TRUE(engine) << engine.error().text;
  HttpOutcome outcome =
      test::exchangeOne(*engine, {"GET", server.url("/item.json"), {}, ""}, 1);
  ASSERT_FALSE(outcome.failed()) << failureText(outcome);
  EXPECT_EQ(outcome.response->body, R"({"id":1})");
  const Headers headers = pairsOf(outcome.response->headers);
  // Just two of the three listed names may come back, in the order the service sent them: server
  // comes first although Cache-Control heads the list.
  ASSERT_EQ(headers.size(), 2u) << ::testing::PrintToString(headers);
  EXPECT_EQ(headers[0].first, "server");
  // Checks the start of the value alone, for what follows depends on the nghttpd installed.
  EXPECT_TRUE(headers[0].second.starts_with("nghttpd")) << headers[0].second;
  EXPECT_EQ(headers[1], (std::pair<std::string, std::string>("cache-control",
                                                             "max-age=3600")));
}

// A sink that wants no more of a body ends its exchange there and then,
// however much more the service would send, with the final response's
// status and no body; the engine goes on with the others.
TEST_F(HttpEngineTest, ARefusedBodyEndsItsExchangeAtOnceWithItsStatus) {
  // Doubled braces are literal ones to fmt, and the two single pairs take the bodies: 16 KiB for
  // the endless route and 1 MiB for the large one.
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
  // The allowance for /endless is over six times its 16 KiB body, so the refusal comes well into
  // the stream and not at its start. /moved shows that a refusal after a redirect reports the
  // address and status of the last response, not those of the hop.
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
    // The index serves as the key in the sink, and as the place in both requests and outcomes, so
    // the three line up in the checks below.
    if (cases[i].allowed) sink.allow(i, *cases[i].allowed);
    requests.push_back({"GET", server->url(cases[i].path), {}, ""});
  }
  // The bodies of /endless do not end by themselves, so without a time limit an engine that read
  // on after a refusal would hang the test instead of failing it.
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
    // Empty for /fine too, where nothing was refused: with a sink set, the bytes go there and not
    // into the response, and the sink's copy is checked further down.
    EXPECT_EQ(outcome.response->body, "");
    EXPECT_EQ(sink.refused(i), c.allowed.has_value());
    // Once the sink has said no, not one more piece may be offered to it, even if libcurl already
    // holds more data.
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
  // Opens the connection that the refused exchange is then to reuse.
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
  // Shows that the refused body really travelled on the kept connection; otherwise the new
  // connection checked on the next line would prove nothing.
  EXPECT_EQ(records->requests[1].connection, records->requests[0].connection);
  EXPECT_NE(records->requests[2].connection, records->requests[1].connection);
}

TEST_F(HttpEngineTest, RefusesHeadersHttpDoesNotAllowBeforeSendingAnything) {
  auto server = ScriptedServer::start({});
  ASSERT_TRUE(server) << server.error().text;
  // The length is given for the value with a NUL because a string built from the plain literal
  // would end at the NUL and hold just "a", which is a valid value.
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
  // Stopping the server yields its final records. Zero connections is stronger than zero requests:
  // the fields are checked before the engine even connects.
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
  // In the case just under the limit, 1048512 bytes of value and 9 for the name, colon, space and
  // line end leave 55 of the 1048576. A request line of 17 and an Accept-Encoding line of 23 leave
  // 15, which the Host line alone exceeds. The 900 kB case leaves ample room and must go out.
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
      // The failure text contains the URL, which can run to megabytes, so just its start is
      // printed.
      ASSERT_FALSE(outcome.failed()) << failureText(outcome).substr(0, 200);
      ASSERT_EQ(records->requests.size(), 1u);
      // Compares inside EXPECT_TRUE because EXPECT_EQ would print both values, 900 kB each, on a
      // mismatch.
      EXPECT_TRUE(records->requests[0].header("X-Big") == c.headerValue);
      continue;
    }
    const std::string expected = "Get \"" + c.url + "\": " + c.cause;
    // Prints the first and last hundred characters. Taking the larger of the size and 100 before
    // subtracting keeps the unsigned result from wrapping: a text of 250 starts its tail at 150,
    // one of 40 at 0.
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
  // The larger limit goes first, so the second round starts with connections left over from six in
  // parallel and must still stay within two. The small delay in the answers makes the exchanges
  // overlap, without which the limit would hardly be tried.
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
      // Every request has a path of its own, so this shows that outcomes come back in the order of
      // the requests, whatever order they finished in.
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
  // Has to succeed and leave its connection open, since libcurl resends by itself when a reused
  // connection dies, not a new one.
  HttpOutcome first = exchange({"POST", server->url("/order"), {}, "{}"});
  ASSERT_FALSE(first.failed()) << failureText(first);
  HttpOutcome second = exchange({"POST", server->url("/order"), {}, "{}"});
  EXPECT_EQ(failureText(second), "Post \"" + server->url("/order") + "\": EOF");
  auto records = server->records();
  ASSERT_TRUE(records) << records.error().text;
  // Three requests would mean that the POST was repeated, and the second outcome would then hold
  // "again" and not the EOF failure.
  EXPECT_EQ(records->totalRequests, 2u);

  // A GET may go again: asking twice changes nothing.
  ASSERT_TRUE(server->reset());
  ASSERT_FALSE(exchange({"GET", server->url("/a"), {}, ""}).failed());
  HttpOutcome get = exchange({"GET", server->url("/a"), {}, ""});
  ASSERT_FALSE(get.failed()) << failureText(get);
  EXPECT_EQ(get.response->body, "again");
}

TEST_F(HttpEngineTest, AnAddressWithoutAHostFailsBeforeAnythingIsSent) {
  // The host is missing in three ways: nothing after the slashes, a path straight away, and a user
  // and port with nothing between. No server is started, as none may be needed.
  for (const char* url : {"https://", "http:///v1/x", "http://user@:80/"}) {
    HttpOutcome outcome = exchange({"POST", url, {}, "{}"});
    EXPECT_EQ(failureText(outcome),
              "Post \"" + std::string(url) + "\": no host in request URL");
  }
}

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
  // Waits until all three requests have reached the server, so that they are abandoned while being
  // answered and not before being sent. The limit of 20 seconds is below the 30 that /slow takes,
  // so no answer can arrive in time to blur the result.
  for (;;) {
    engine_->waitForCompletions(completed, std::chrono::milliseconds(50));
    auto records = server->records();
    ASSERT_TRUE(records) << records.error().text;
    if (records->totalRequests == 3) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
  }
  engine_->abandonAll();
  EXPECT_EQ(engine_->inFlight(), 0u);
  // Gives an abandoned exchange one more chance to turn up by mistake before the list is checked
  // at the end.
  engine_->waitForCompletions(completed, std::chrono::milliseconds(200));

  HttpOutcome outcome = exchange({"GET", server->url("/fast"), {}, ""});
  ASSERT_FALSE(outcome.failed()) << failureText(outcome);
  EXPECT_EQ(outcome.response->body, "ok");
  EXPECT_TRUE(completed.empty());
}

}  // namespace
}  // namespace jsonbatch::transport
