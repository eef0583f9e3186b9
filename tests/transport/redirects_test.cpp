// The engine's rules for following a redirect, one function at a time:
// which answers are followed, where a Location points, whose origin that is,
// and what becomes of the method and body. The engine's tests against servers
// (http_engine_redirects_test.cpp) show the same rules on the wire.

#include "transport/redirects.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace jsonbatch::transport {
namespace {

TEST(Redirects, OnlyTheFiveRedirectCodesLeadOn) {
  for (long code = 100; code < 600; ++code) {
    const bool followed =
        code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    EXPECT_EQ(isRedirect(code), followed) << code;
  }
}

// Credentials go only where the origin is the same, so two spellings of one
// origin must give the same text and two origins never one.
TEST(Redirects, AnOriginIsTheSchemeHostAndPortInLowerCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://api.example.com/v1/x?q=1", "http://api.example.com:80"},
      {"HTTP://Api.Example.COM:80/", "http://api.example.com:80"},
      {"https://api.example.com", "https://api.example.com:443"},
      {"https://api.example.com:8443/x", "https://api.example.com:8443"},
      {"http://me:secret@127.0.0.1:8080/x", "http://127.0.0.1:8080"},
      {"http://[::1]:9000/x", "http://[::1]:9000"},
  };
  for (const auto& [address, origin] : cases) {
    SCOPED_TRACE(address);
    UrlHandle url;
    const Result<std::string> got = originOf(url, address);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, origin);
    // The handle is made once and used again for the next address.
    ASSERT_NE(url.get(), nullptr);
    const Result<std::string> again = originOf(url, address);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(*again, origin);
  }
  for (const char* address :
       {"", "not an address", "http://", "/just/a/path"}) {
    UrlHandle url;
    const Result<std::string> got = originOf(url, address);
    ASSERT_FALSE(got) << address << " gave " << *got;
    EXPECT_EQ(got.error().text, "invalid URL") << address;
  }
}

// A Location is resolved against the address that answered, whatever form
// it takes; the path goes on as written, with what may not stand in an
// address percent-encoded, and the next hop's origin comes with it.
TEST(Redirects, ALocationLeadsWhereItSaysFromTheAddressThatAnswered) {
  const std::string current = "http://api.example.com:8080/v1/items/7?x=1";
  struct Case {
    const char* location;
    const char* next;
    const char* origin;
  };
  const Case cases[] = {
      {"/other", "http://api.example.com:8080/other",
       "http://api.example.com:8080"},
      {"next", "http://api.example.com:8080/v1/items/next",
       "http://api.example.com:8080"},
      {"../up?q=2", "http://api.example.com:8080/v1/up?q=2",
       "http://api.example.com:8080"},
      {"?page=2", "http://api.example.com:8080/v1/items/7?page=2",
       "http://api.example.com:8080"},
      {"//other.example/x", "http://other.example/x",
       "http://other.example:80"},
      // The host as written; its origin in lower case.
      {"https://API.example.com/x", "https://API.example.com/x",
       "https://api.example.com:443"},
      {"HTTP://api.example.com:8080/x", "http://api.example.com:8080/x",
       "http://api.example.com:8080"},
      {"/a b/c", "http://api.example.com:8080/a%20b/c",
       "http://api.example.com:8080"},
      {"/./a/../b", "http://api.example.com:8080/./a/../b",
       "http://api.example.com:8080"},
      {"/caf\xC3\xA9", "http://api.example.com:8080/caf%c3%a9",
       "http://api.example.com:8080"},
  };
  UrlHandle url(curl_url());
  ASSERT_NE(url.get(), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    const auto next = resolveLocation(url.get(), current, c.location);
    ASSERT_TRUE(next) << next.error().text;
    EXPECT_EQ(next->first, c.next);
    EXPECT_EQ(next->second, c.origin);
  }
}

TEST(Redirects, ALocationThatLeadsNowhereIsNamedInTheFailure) {
  const std::string current = "http://api.example.com/v1/x";
  const std::pair<std::string, std::string> cases[] = {
      {"http://", R"(invalid redirect location "http://")"},
      {"http://[::1/x", R"(invalid redirect location "http://[::1/x")"},
      {"http://api.example.com:99999/x",
       R"(invalid redirect location "http://api.example.com:99999/x")"},
      {"/a\x01z", R"(invalid redirect location "/a\x01z")"},
      // Its password masked, as every address in a failure text.
      {"http://me:s3cret@[::1/x",
       R"(invalid redirect location "http://me:***@[::1/x")"},
  };
  UrlHandle url(curl_url());
  ASSERT_NE(url.get(), nullptr);
  for (const auto& [location, failure] : cases) {
    SCOPED_TRACE(location);
    const auto next = resolveLocation(url.get(), current, location);
    ASSERT_FALSE(next) << next->first;
    EXPECT_EQ(next.error().text, failure);
  }
}

// 301, 302 and 303 turn a request other than GET or HEAD into a GET without
// its body and the headers that described it; 307 and 308 keep it whole.
TEST(Redirects, Only301To303TurnARequestIntoABodilessGet) {
  struct Case {
    const char* method;
    long code;
    const char* methodAfter;
    bool bodyKept;
  };
  const Case cases[] = {
      {"POST", 301, "GET", false},    {"POST", 302, "GET", false},
      {"POST", 303, "GET", false},    {"PUT", 301, "GET", false},
      {"PATCH", 302, "GET", false},   {"DELETE", 303, "GET", false},
      {"POST", 307, "POST", true},    {"POST", 308, "POST", true},
      {"PUT", 307, "PUT", true},      {"DELETE", 308, "DELETE", true},
      {"GET", 301, "GET", true},      {"GET", 303, "GET", true},
      {"HEAD", 302, "HEAD", true},    {"HEAD", 303, "HEAD", true},
      {"OPTIONS", 303, "GET", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.code));
    HttpRequest request{c.method,
                        "http://api.example.com/a",
                        {{"Content-Type", "application/json"},
                         {"X-Kept", "yes"},
                         {"content-length", "7"},
                         {"Authorization", "Bearer t"}},
                        "payload"};
    redirectMethod(request, c.code);
    EXPECT_EQ(request.method, c.methodAfter);
    EXPECT_EQ(request.url, "http://api.example.com/a");
    std::vector<std::string> names;
    for (const HttpHeader& header : request.headers) {
      names.push_back(header.name);
    }
    if (c.bodyKept) {
      EXPECT_EQ(request.body, "payload");
      EXPECT_EQ(names,
                (std::vector<std::string>{"Content-Type", "X-Kept",
                                          "content-length", "Authorization"}));
    } else {
      EXPECT_EQ(request.body, "");
      EXPECT_EQ(names, (std::vector<std::string>{"X-Kept", "Authorization"}));
    }
  }
}

}  // namespace
}  // namespace jsonbatch::transport
