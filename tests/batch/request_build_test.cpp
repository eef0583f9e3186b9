#include "batch/request_build.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_text.h"
#include "transport/form_query.h"

namespace jsonbatch::batch {
namespace {

using namespace std::string_literals;
using test::parseJson;

RequestTemplate sharedFor(
    std::string method, std::string url,
    const std::map<std::string, std::string>& headers = {},
    std::string_view login = "", std::string_view password = "") {
  return makeRequestTemplate(std::move(method), std::move(url), login, password,
                             headers);
}

std::string failureOf(const Result<requestStruct>& record) {
  return record ? "(no failure)" : record.error().text;
}

std::vector<std::pair<std::string, std::string>> pairs(
    const std::vector<transport::HttpHeader>& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const transport::HttpHeader& header : headers) {
    out.emplace_back(header.name, header.value);
  }
  return out;
}

// --- GET addresses ---------------------------------------------------------

struct GetCase {
  std::string_view address;
  std::string_view element;
  std::string_view url;
};

TEST(BuildGetRequest, MergesTheAddressQueryWithStringMembers) {
  const GetCase cases[] = {
      {"http://h/p?z=9&a=0", R"({"a": "1 2", "b": 5, "c": "x&y"})",
       "http://h/p?a=0&a=1+2&c=x%26y&z=9"},
      // The address's values come first, whatever they sort as.
      {"http://h/p?a=z", R"({"a": "a"})", "http://h/p?a=z&a=a"},
      {"http://h/p?b=2&a=1&b=1", R"({"b": "3"})", "http://h/p?a=1&b=2&b=1&b=3"},
      // Pieces with ";" and pieces with a bad escape go; the rest stay.
      {"http://h/p?a=1;b=2&c=3&d=4;", "{}", "http://h/p?c=3"},
      {"http://h/p?a=%zz&b=%4&c=%41&d%=1&e=%&f=%g0&%41%42=x", "{}",
       "http://h/p?AB=x&c=A"},
      // "+" is a space when read; a "+" sent is escaped.
      {"http://h/p?a+b=c+d&e=%2B%26%3d%C3%A9%20", "{}",
       "http://h/p?a+b=c+d&e=%2B%26%3D%C3%A9+"},
      {"http://h/p?flag&&x=&=v&", "{}", "http://h/p?=v&flag=&x="},
      // Only strings join the query.
      {"http://h/p",
       R"({"n": 1, "t": true, "f": false, "z": null, "o": {"a": "b"},
           "l": ["x"]})",
       "http://h/p"},
      {"http://h/p?", "{}", "http://h/p"},
      {"http://h/p", R"({"a": ""})", "http://h/p?a="},
      {"http://h", R"({"a": "1"})", "http://h?a=1"},
      {"http://h/p?a=1#frag", R"({"b": "2"})", "http://h/p?a=1&b=2"},
      {"http://h/p#f?x=1", "{}", "http://h/p"},
      {"http://h/p#", R"({"a": "1"})", "http://h/p?a=1"},
      // Everything before the query is sent as written.
      {"HTTP://User:Pw@Host:8080/a/../b/%7e/./c?x=1", "{}",
       "HTTP://User:Pw@Host:8080/a/../b/%7e/./c?x=1"},
      // Names in byte order: upper case, "_", lower case, "~", then UTF-8.
      {"http://h/",
       R"({"b": "1", "B": "2", "~": "3", "\u00e9": "4", "_": "5", "": "6"})",
       "http://h/?=6&B=2&_=5&b=1&~=3&%C3%A9=4"},
      {"http://h/", R"({"v": "a b+c/d?e=f&g%h#i-_.~*'()!\u0000\n"})",
       "http://h/?v=a+b%2Bc%2Fd%3Fe%3Df%26g%25h%23i-_.~%2A%27%28%29%21%00%0A"},
  };
  for (const GetCase& c : cases) {
    const Result<requestStruct> record = buildRequest(
        sharedFor("GET", std::string(c.address)), 5, parseJson(c.element));
    ASSERT_TRUE(record.has_value()) << c.address << ": " << failureOf(record);
    EXPECT_EQ(record->index, 5);
    EXPECT_EQ(record->httREQUEST.url, c.url)
        << c.address << " with " << c.element;
    EXPECT_EQ(record->httREQUEST.method, "GET");
    EXPECT_EQ(record->httREQUEST.body, "");
  }
}

TEST(BuildGetRequest, RefusesAnElementThatIsNotAnObject) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"[]", "a list"},       {R"(["a"])", "a list"}, {R"("a=1")", "a string"},
      {"1", "a number"},      {"-0", "a number"},     {"true", "a boolean"},
      {"false", "a boolean"}, {"null", "null"},
  };
  const RequestTemplate shared = sharedFor("GET", "http://h/p?a=1");
  for (auto [text, kind] : cases) {
    EXPECT_EQ(failureOf(buildRequest(shared, 0, parseJson(text))),
              "GET element must be a JSON object, not "s + std::string(kind))
        << text;
  }
  // Boost's own integer kinds, which our reader never makes, are numbers too.
  EXPECT_EQ(failureOf(buildRequest(shared, 0, json::Value(std::int64_t{7}))),
            "GET element must be a JSON object, not a number");
}

TEST(FormQuery, ReadsBackWhatItWrote) {
  const std::string query = "%00=%FF&a=+%2B&a=1&b%3Dc=d%26e";
  const std::vector<transport::FormField> fields =
      transport::decodeQuery(query);
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[0].name, "\0"s);
  EXPECT_EQ(fields[0].value, "\xFF");
  EXPECT_EQ(fields[1].value, " +");
  EXPECT_EQ(fields[3].name, "b=c");
  EXPECT_EQ(fields[3].value, "d&e");
  EXPECT_EQ(transport::encodeQuery(fields), query);
}

// Enough values that a sort which is not stable would show it.
TEST(FormQuery, KeepsTheOrderOfEachNamesValues) {
  std::vector<transport::FormField> fields;
  std::string expectedA;
  std::string expectedB;
  for (int i = 0; i < 40; ++i) {
    const std::string value = std::to_string((i * 7919) % 40);
    fields.push_back({i % 3 == 0 ? "b" : "a", value});
    std::string& expected = i % 3 == 0 ? expectedB : expectedA;
    expected += (i % 3 == 0 ? "&b=" : "&a=") + value;
  }
  EXPECT_EQ(transport::encodeQuery(fields), expectedA.substr(1) + expectedB);
}

// --- POST ------------------------------------------------------------------

TEST(BuildPostRequest, SendsTheElementAsCompactJsonToTheAddressAsGiven) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"b": 1, "a": "<b>", "B": [true, null]})",
       R"({"B":[true,null],"a":"\u003cb\u003e","b":1})"},
      {"[1e21, 0.1, -0, 100, 1.5e-7]", "[1e+21,0.1,-0,100,1.5e-7]"},
      {R"({"z": {"y": 1, "x": 2}})", R"({"z":{"x":2,"y":1}})"},
      {R"("text")", R"("text")"},
      {"null", "null"},
  };
  const RequestTemplate shared =
      sharedFor("POST", "http://h/a/../p?z=1&a=2;x#frag",
                {{"content-type", "application/json"}, {"authorization", ""}});
  ASSERT_FALSE(shared.failure);
  for (auto [text, body] : cases) {
    const Result<requestStruct> record =
        buildRequest(shared, 1, parseJson(text));
    ASSERT_TRUE(record.has_value()) << text << ": " << failureOf(record);
    EXPECT_EQ(record->httREQUEST.body, body);
    EXPECT_EQ(record->httREQUEST.method, "POST");
    EXPECT_EQ(record->httREQUEST.url, "http://h/a/../p?z=1&a=2;x#frag");
    EXPECT_EQ(
        pairs(record->httREQUEST.headers),
        pairs({{"Authorization", ""}, {"Content-Type", "application/json"}}));
  }
}

// --- Shared parts ----------------------------------------------------------

TEST(MakeRequestTemplate, AcceptsOnlyGetAndPostAfterUpperCasing) {
  // The run upper-cases the job's method; what arrives here is compared
  // byte for byte.
  for (const char* method : {"PUT", "get", "Post", "", "GET ", "DELETE"}) {
    const RequestTemplate shared = sharedFor(method, "http://h/");
    ASSERT_TRUE(shared.failure) << method;
    EXPECT_EQ(shared.failure->text, "Only two methods accepted :GET, POST.");
    // Every element gets it, each in its own record.
    EXPECT_EQ(failureOf(buildRequest(shared, 3, parseJson("{}"))),
              "Only two methods accepted :GET, POST.");
  }
}

TEST(MakeRequestTemplate, RefusesAnAddressLibcurlCannotParse) {
  const struct {
    std::string address;
    std::string_view reason;
    std::string_view shown;  // in the failure text
  } cases[] = {
      {"http://h:99999/",
       "port number was not a decimal number between 0 "
       "and 65535",
       R"("http://h:99999/")"},
      {"h/p", "bad scheme", R"("h/p")"},
      {"", "bad scheme", R"("")"},
      {"http://h/a b", "bad path", R"("http://h/a b")"},
      {"http://h/p?a b", "bad query", R"("http://h/p?a b")"},
      {"foo://h/", "unsupported url scheme", R"("foo://h/")"},
      {"http://h/\0?a=1"s, "malformed input to a url function",
       R"("http://h/\x00?a=1")"},
      {"http://bad \"host/x", "bad hostname", R"("http://bad \"host/x")"},
  };
  for (const auto& [address, reason, shown] : cases) {
    const std::string expected =
        "parse " + std::string(shown) + ": " + std::string(reason);
    for (const char* method : {"GET", "POST"}) {
      const RequestTemplate shared = sharedFor(method, address);
      ASSERT_TRUE(shared.failure) << address;
      EXPECT_EQ(shared.failure->text, expected);
      EXPECT_EQ(failureOf(buildRequest(shared, 0, parseJson("{}"))), expected);
    }
  }
}

// The exchange refuses these, in the words a client uses for them.
TEST(MakeRequestTemplate, LeavesAnAddressWithoutAHostToTheExchange) {
  for (const char* address : {"https://", "http:///v1", "https://?q=1"}) {
    const RequestTemplate shared = sharedFor("POST", address);
    EXPECT_FALSE(shared.failure) << address << ": " << shared.failure->text;
  }
}

// libcurl reads this one only while it has its fragment.
TEST(BuildGetRequest, RefusesAnAddressThatNoLongerParsesWithoutItsFragment) {
  const RequestTemplate shared = sharedFor("GET", "file:#?q");
  EXPECT_EQ(failureOf(buildRequest(shared, 0, parseJson("{}"))),
            "parse \"file:\": bad file:// url");
}

TEST(MakeRequestTemplate, SendsEachHeaderOnceUnderItsCanonicalName) {
  const RequestTemplate shared =
      sharedFor("GET", "http://h/",
                {{"x-api-key", " Key Value "},
                 {"content-type", "application/json; charset=UTF-8"},
                 {"X-API-KEY", "second"},
                 {"bad name", "v"},
                 {"user-agent", ""}});
  ASSERT_FALSE(shared.failure);
  using Header = std::pair<std::string, std::string>;
  const auto sent = pairs(shared.headers);
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0], Header("Authorization", "Basic Og=="));
  EXPECT_EQ(sent[1], Header("Content-Type", "application/json; charset=UTF-8"));
  EXPECT_EQ(sent[2], Header("User-Agent", ""));
  // Which of the two spellings wins is not promised; one of them does.
  EXPECT_EQ(sent[3].first, "X-Api-Key");
  EXPECT_TRUE(sent[3].second == "second" || sent[3].second == " Key Value ");
  EXPECT_EQ(sent[4], Header("bad name", "v"));
}

struct AuthCase {
  std::string login;
  std::string password;
  std::map<std::string, std::string> headers;
  std::vector<transport::HttpHeader> expected;
};

TEST(MakeRequestTemplate, AddsBasicCredentialsUnlessTheJobSendsItsOwn) {
  const AuthCase cases[] = {
      {"Aladdin",
       "open sesame",
       {{"accept", "*/*"}},
       {{"Accept", "*/*"},
        {"Authorization", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="}}},
      {"", "", {}, {{"Authorization", "Basic Og=="}}},
      {"a", "", {}, {{"Authorization", "Basic YTo="}}},
      {"ab", "", {}, {{"Authorization", "Basic YWI6"}}},
      {"l\xC3\xB6gin",
       "p:w",
       {},
       {{"Authorization", "Basic bMO2Z2luOnA6dw=="}}},
      {"user",
       "pw",
       {{"AUTHORIZATION", "Bearer t"}},
       {{"Authorization", "Bearer t"}}},
      {"user", "pw", {{"authorization", ""}}, {{"Authorization", ""}}},
      {"user", "pw", {{"aUtHoRiZaTiOn", "x"}}, {{"Authorization", "x"}}},
      // Not the same name, so the credentials still go.
      {"",
       "",
       {{"Authorization2", "x"}},
       {{"Authorization", "Basic Og=="}, {"Authorization2", "x"}}},
  };
  for (const AuthCase& c : cases) {
    const RequestTemplate shared =
        sharedFor("POST", "https://h/", c.headers, c.login, c.password);
    ASSERT_FALSE(shared.failure);
    EXPECT_EQ(pairs(shared.headers), pairs(c.expected)) << c.login;
    const Result<requestStruct> record =
        buildRequest(shared, 0, parseJson("{}"));
    ASSERT_TRUE(record.has_value()) << failureOf(record);
    EXPECT_EQ(pairs(record->httREQUEST.headers), pairs(c.expected)) << c.login;
  }
}

TEST(Base64, EncodesWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\x00"s, "//4A"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(base64(bytes), text);
}

TEST(CanonicalHeaderName, CapitalisesEachWordOfATokenName) {
  const std::pair<std::string, std::string> cases[] = {
      {"content-type", "Content-Type"},
      {"X-API-KEY", "X-Api-Key"},
      {"www-authenticate", "Www-Authenticate"},
      {"Content-Type", "Content-Type"},
      {"x", "X"},
      {"-x--y-", "-X--Y-"},
      {"1st-2ND", "1st-2nd"},
      {"a_b.c~d!e#f$g%h&i'j*k+l^m`n|o", "A_b.c~d!e#f$g%h&i'j*k+l^m`n|o"},
      {"", ""},
      // Not a token: sent as given.
      {"content type", "content type"},
      {"content-type:", "content-type:"},
      {"x-\xC3\xA9t\xC3\xA9", "x-\xC3\xA9t\xC3\xA9"},
      {"x-(a)", "x-(a)"},
      {"x-a\tb", "x-a\tb"},
      {"x-\"a\"", "x-\"a\""},
      {"x-a\0b"s, "x-a\0b"s},
  };
  for (const auto& [name, canonical] : cases) {
    EXPECT_EQ(canonicalHeaderName(name), canonical) << name;
  }
}

}  // namespace
}  // namespace jsonbatch::batch
