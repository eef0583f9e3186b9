/*
 * Decides whether an answer leads on, where to, and what the next request looks like. Addresses
 * are parsed by libcurl's URL API in a handle the caller keeps, and hosts come out in lower case
 * because sameHostOrSubdomain compares them byte for byte.
 */
#include "transport/redirects.h"

#include <vector>

#include "base/ascii.h"
#include "transport/address.h"

namespace jsonbatch::transport {

bool isRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 ||
         code == 308;
}

bool sameHostOrSubdomain(std::string_view first, std::string_view next) {
  if (first == next) return true;
  // The dot keeps lookalikes out: for "shop.test", "api.shop.test" has '.' at index 13 - 9 - 1 = 3
  // and passes, while "myshop.test" has 'y' at index 1 and does not.
  return next.size() > first.size() + 1 && next.ends_with(first) &&
         next[next.size() - first.size() - 1] == '.';
}

Result<std::string> hostOf(UrlHandle& url, const std::string& address) {
  if (!url) url.reset(curl_url());
  if (!url) return fail("out of memory");
  if (curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) {
    return fail("invalid URL");
  }
  const CurlText host = urlPart(url.get(), CURLUPART_HOST);
  if (!host) return fail("invalid URL");
  return Result<std::string>(boost::system::in_place_value,
                             ascii::lowerCase(host.get()));
}

Result<std::pair<std::string, std::string>> resolveLocation(
    CURLU* url, const std::string& current, const std::string& location) {
  const unsigned flags = CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_PATH_AS_IS;
  // The current address must go in first, since libcurl resolves a relative location against what
  // the handle already holds.
  if (curl_url_set(url, CURLUPART_URL, current.c_str(), flags) != CURLUE_OK ||
      curl_url_set(url, CURLUPART_URL, location.c_str(), flags) != CURLUE_OK) {
    return fail("invalid redirect location " + quotedAddress(location));
  }
  const CurlText next = urlPart(url, CURLUPART_URL);
  const CurlText host = next ? urlPart(url, CURLUPART_HOST) : nullptr;
  if (!next || !host) {
    return fail("invalid redirect location " + quotedAddress(location));
  }
  return std::pair{std::string(next.get()), ascii::lowerCase(host.get())};
}

void redirectMethod(HttpRequest& request, long code) {
  // Codes above 303, here 307 and 308, keep method and body, so a POST is repeated as it was.
  if (code > 303 || request.method == "GET" || request.method == "HEAD") {
    return;
  }
  request.method = "GET";
  request.body.clear();
  std::erase_if(request.headers, [](const HttpHeader& header) {
    return ascii::equalsIgnoringCase(header.name, "content-type") ||
           ascii::equalsIgnoringCase(header.name, "content-length");
  });
}

}  // namespace jsonbatch::transport
