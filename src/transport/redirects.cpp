#include "transport/redirects.h"

#include <optional>
#include <vector>

#include "base/ascii.h"
#include "transport/address.h"

namespace jsonbatch::transport {

bool isRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 ||
         code == 308;
}

namespace {

// Null when the address held in `url` lacks one of the parts.
std::optional<std::string> originIn(CURLU* url) {
  const CurlText scheme = urlPart(url, CURLUPART_SCHEME);
  const CurlText host = urlPart(url, CURLUPART_HOST);
  const CurlText port = urlPart(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  std::string origin = ascii::lowerCase(scheme.get());
  origin += "://";
  origin += ascii::lowerCase(host.get());
  origin += ':';
  origin += port.get();
  return origin;
}

}  // namespace

Result<std::string> originOf(UrlHandle& url, const std::string& address) {
  if (!url) url.reset(curl_url());
  if (!url) return fail("out of memory");
  if (curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) {
    return fail("invalid URL");
  }
  std::optional<std::string> origin = originIn(url.get());
  if (!origin) return fail("invalid URL");
  return Result<std::string>(boost::system::in_place_value, std::move(*origin));
}

Result<std::pair<std::string, std::string>> resolveLocation(
    CURLU* url, const std::string& current, const std::string& location) {
  const unsigned flags = CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_PATH_AS_IS;
  if (curl_url_set(url, CURLUPART_URL, current.c_str(), flags) != CURLUE_OK ||
      curl_url_set(url, CURLUPART_URL, location.c_str(), flags) != CURLUE_OK) {
    return fail("invalid redirect location " + quotedAddress(location));
  }
  const CurlText next = urlPart(url, CURLUPART_URL);
  std::optional<std::string> origin =
      next ? originIn(url) : std::optional<std::string>();
  if (!origin) {
    return fail("invalid redirect location " + quotedAddress(location));
  }
  return std::pair{std::string(next.get()), std::move(*origin)};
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
