#include <gtest/gtest.h>

#include <string>

#include "transport/address.h"
#include "transport/http_failure.h"
#include "transport/http_status.h"

namespace jsonbatch::transport {
namespace {

TEST(HttpStatusText, KeepsAnHttp1ReasonPhraseByteForByte) {
  const std::pair<const char*, const char*> cases[] = {
      {"HTTP/1.1 200 OK\r\n", "200 OK"},
      {"HTTP/1.1 200 \r\n", "200 "},
      {"HTTP/1.1 200\r\n", "200 "},
      {"HTTP/1.0 404 Not  Here \r\n", "404 Not  Here "},
      {"HTTP/1.1 503 Busy: try later\n", "503 Busy: try later"},
      {"Location: /x\r\n", ""},
      {"HTTP/1.1 2x0 Odd\r\n", ""},
  };
  for (auto [line, text] : cases) EXPECT_EQ(statusTextOfLine(line), text);
}

TEST(HttpStatusText, UsesTheRegisteredPhraseWhereTheLineHasNone) {
  EXPECT_EQ(standardStatusText(200), "200 OK");
  EXPECT_EQ(standardStatusText(308), "308 Permanent Redirect");
  EXPECT_EQ(standardStatusText(429), "429 Too Many Requests");
  EXPECT_EQ(standardStatusText(511), "511 Network Authentication Required");
  EXPECT_EQ(standardStatusText(299), "299 ");
}

TEST(HttpFailureText, MasksOnlyThePassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://u:p@h/x", "http://u:***@h/x"},
      {"https://u:p:q@h:8/x?a=b@c", "https://u:***@h:8/x?a=b@c"},
      {"http://u@h/x:y@z", "http://u@h/x:y@z"},
      {"http://h/a:b@c", "http://h/a:b@c"},
      {"http://u:@h/", "http://u:***@h/"},
  };
  for (auto [url, masked] : cases) EXPECT_EQ(maskPassword(url), masked);
  EXPECT_EQ(exchangeFailure("DELETE", "http://u:p@h/", "EOF").text,
            "Delete \"http://u:***@h/\": EOF");
}

// The quoted text must read back as exactly one address: nothing inside it
// may pass for its closing quote, and no byte may be lost or made up.
TEST(HttpFailureText, QuotesAnAddressWithBackslashEscapes) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> cases[] = {
      {"http://h/x?a=1 2", R"("http://h/x?a=1 2")"},
      {"http://bad \"host/x", R"("http://bad \"host/x")"},
      {"http://h/a\\b\\", R"("http://h/a\\b\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"h\0x\x01\x1b\x1f\x7f~"s, R"("h\x00x\x01\x1b\x1f\x7f~")"},
      // Characters beyond ASCII stay as they are, controls among them.
      {"http://h/Zürich/東京/😀\u2028\u0085",
       "\"http://h/Zürich/東京/😀\u2028\u0085\""},
      // Each byte that is not part of valid UTF-8 is escaped on its own.
      {"\xff|\x80|\xc3", R"("\xff|\x80|\xc3")"},
      {"\xc0\xaf|\xed\xa0\x80|\xf4\x90\x80\x80",
       R"("\xc0\xaf|\xed\xa0\x80|\xf4\x90\x80\x80")"},
      {"\xe2\x82x\xc3\xa9", "\"\\xe2\\x82xé\""},
      // The password is masked first, so none of it shows, escaped or not.
      {"http://u\"x:p\"\n@h/", R"("http://u\"x:***@h/")"},
  };
  for (const auto& [address, quoted] : cases) {
    EXPECT_EQ(quotedAddress(address), quoted) << address;
  }
  EXPECT_EQ(exchangeFailure("GET", "http://h/\"x", "EOF").text,
            R"(Get "http://h/\"x": EOF)");
}

}  // namespace
}  // namespace jsonbatch::transport
