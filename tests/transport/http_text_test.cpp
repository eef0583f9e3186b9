#include <gtest/gtest.h>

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
  EXPECT_EQ(exchangeFailure("DELETE", "http://u:p@h/", "EOF"),
            "Delete \"http://u:***@h/\": EOF");
}

}  // namespace
}  // namespace jsonbatch::transport
