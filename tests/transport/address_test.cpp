#include "transport/address.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace jsonbatch::transport {
namespace {

// The addresses whose path an answer's record shows: the job's own,
// "http://" or "https://" and what the job wrote after it, a GET's with its
// query rebuilt, and those libcurl resolved a redirect's Location into.
TEST(RequestPath, IsThePathAsWrittenDecodedOnce) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> cases[] = {
      {"http://h:1/v1/items?q=1", "/v1/items"},
      {"https://u:p@h/a%2Fb%20c%zz%4#x", "/a/b c%zz%4"},
      // Escapes: either case of hex, every byte, but only "%" and two hex
      // digits, and only once.
      {"http://h/%4a%4A%c3%A9%7e", "/JJ\xc3\xa9~"},
      {"http://h/a%00b%01%0a%1F%20%7f", "/a\0b\x01\n\x1f \x7f"s},
      {"http://h/%80%ff", "/\x80\xff"},
      {"http://h/%zz%g1%1g/%", "/%zz%g1%1g/%"},
      {"http://h/a%", "/a%"},
      {"http://h/a%4", "/a%4"},
      {"http://h/%252F", "/%2F"},
      {"http://h/%3F%23?q#f", "/?#"},
      {"http://h/a+b;c=d,e", "/a+b;c=d,e"},
      // As written: bytes beyond ASCII, dot segments and empty segments
      // are neither changed nor resolved.
      {"http://h/Z\xc3\xbcrich", "/Z\xc3\xbcrich"},
      {"http://h/a/../b/./c", "/a/../b/./c"},
      {"http://h/%2e%2e/x", "/../x"},
      {"http://h//x//", "//x//"},
      {"http://h/a\\b", "/a\\b"},
      // No path at all, whatever follows the authority.
      {"http://h", ""},
      {"http://h?q=/x", ""},
      {"http://h#/x", ""},
      {"http://h:8080?a#b", ""},
      {"http://u:p@h", ""},
      {"http://[::1]", ""},
      {"http://h/", "/"},
      {"http://h/?q", "/"},
      // Query and fragment end the path, the earlier of the two first.
      {"http://h/x?", "/x"},
      {"http://h/x#", "/x"},
      {"http://h/x?a=/b#c/d", "/x"},
      {"http://h/x#a?b/c", "/x"},
      // Authorities of every kind.
      {"http://u:p%40ss@h/x", "/x"},
      {"http://u:@h:80/x", "/x"},
      {"http://u@h/x:y@z", "/x:y@z"},
      {"https://u:p@[::1]:8443/x%20y", "/x y"},
      {"http://[::1]:8/p/", "/p/"},
      {"http://[fe80::1%25eth0]:80/x", "/x"},
      {"http://1.2.3.4:65535/x", "/x"},
      {"HTTPS://H.example./X", "/X"},
      // libcurl leaves blanks in a redirect's fragment that holds a "#".
      {"http://h/a%20b#c d#", "/a b"},
  };
  for (const auto& [url, path] : cases) {
    EXPECT_EQ(requestPath(url), path) << url;
  }
}

}  // namespace
}  // namespace jsonbatch::transport
