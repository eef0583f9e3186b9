#include "batch/request_build.h"

#include <curl/curl.h>

#include <algorithm>
#include <boost/beast/core/detail/base64.hpp>
#include <cctype>
#include <memory>
#include <string_view>
#include <utility>

#include "json/writer.h"
#include "transport/form_query.h"
#include "transport/http_failure.h"

namespace jsonbatch::batch {

namespace {

constexpr std::string_view kMethodsFailure =
    "Only two methods accepted :GET, POST.";

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return lower;
}

bool isTokenChar(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
      (c >= '0' && c <= '9')) {
    return true;
  }
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Boost's encoder sits in a detail namespace, but it is the one Beast's own
// Basic credentials use, and it saves us keeping a table of our own; a change
// of its signature would stop the build rather than change the output.
std::string base64(std::string_view bytes) {
  namespace b64 = boost::beast::detail::base64;
  std::string out(b64::encoded_size(bytes.size()), '\0');
  out.resize(b64::encode(out.data(), bytes.data(), bytes.size()));
  return out;
}

// The address is masked like an exchange's: a failure text goes to the
// result and the error log, where a password in it must not.
Failure parseFailure(std::string_view address, CURLUcode code) {
  return fail("parse \"" + transport::maskPassword(address) +
              "\": " + lowerCase(curl_url_strerror(code)));
}

// Parsed as the engine's libcurl will parse it, so that an address fails
// here, once and with its own words, rather than on every request.
Result<void> checkAddress(const std::string& address) {
  // libcurl reads a C string: a NUL would hide the rest from the check.
  if (address.find('\0') != std::string::npos) {
    return parseFailure(address, CURLUE_MALFORMED_INPUT);
  }
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(
      curl_url(), &curl_url_cleanup);
  if (!url) return fail("out of memory");
  const CURLUcode code =
      curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0);
  if (code != CURLUE_OK) return parseFailure(address, code);
  return {};
}

// Where libcurl sees them in an address it accepted: the authority ends at
// the first of "/?#", so the first "#" starts the fragment and the first "?"
// before it the query. Splitting the text itself, rather than asking libcurl
// for the parts back, keeps everything before the query exactly as written.
struct AddressParts {
  std::string_view beforeQuery;
  std::string_view query;
};

AddressParts splitAddress(std::string_view address) {
  const std::string_view withoutFragment = address.substr(0, address.find('#'));
  const std::size_t mark = withoutFragment.find('?');
  if (mark == std::string_view::npos) return {withoutFragment, {}};
  return {withoutFragment.substr(0, mark), withoutFragment.substr(mark + 1)};
}

std::string_view kindName(const json::Value& value) {
  switch (value.kind()) {
    case boost::json::kind::array:
      return "a list";
    case boost::json::kind::string:
      return "a string";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "a number";
    case boost::json::kind::bool_:
      return "a boolean";
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::object:
      return "an object";
  }
  return "a value";
}

Result<std::string> getAddress(const std::string& address,
                               const json::Value& element) {
  if (!element.is_object()) {
    return fail("GET element must be a JSON object, not " +
                std::string(kindName(element)));
  }
  const AddressParts parts = splitAddress(address);
  std::vector<transport::FormField> fields =
      transport::decodeQuery(parts.query);
  for (const auto& member : element.get_object()) {
    if (!member.value().is_string()) continue;
    const json::String& value = member.value().get_string();
    fields.push_back(
        {std::string(member.key()), std::string(value.data(), value.size())});
  }
  const std::string query = transport::encodeQuery(std::move(fields));
  std::string url(parts.beforeQuery);
  if (!query.empty()) {
    url += '?';
    url += query;
  }
  return Result<std::string>(boost::system::in_place_value, std::move(url));
}

}  // namespace

Result<requestStruct> makeRequestStruct(const job::JobSettings& settings) {
  if (settings.method != "GET" && settings.method != "POST") {
    return fail(std::string(kMethodsFailure));
  }
  Result<void> address = checkAddress(settings.url);
  if (!address) return address.error();

  requestStruct shared;
  shared.method = settings.method;
  shared.url = settings.url;
  bool hasAuthorization = false;
  for (const transport::HttpHeader& header : settings.headers) {
    hasAuthorization =
        hasAuthorization || equalsIgnoringCase(header.name, "Authorization");
    shared.headers.push_back({canonicalHeaderName(header.name), header.value});
  }
  if (settings.basicAuth && !hasAuthorization) {
    shared.headers.push_back(
        {"Authorization",
         "Basic " + base64(settings.login + ":" + settings.password)});
  }
  return shared;
}

Result<transport::HttpRequest> buildRequest(const requestStruct& shared,
                                            const json::Value& element) {
  const bool get = shared.method == "GET";
  if (!get && shared.method != "POST")
    return fail(std::string(kMethodsFailure));
  Result<void> address = checkAddress(shared.url);
  if (!address) return address.error();

  transport::HttpRequest request;
  request.method = shared.method;
  request.headers = shared.headers;
  if (get) {
    Result<std::string> url = getAddress(shared.url, element);
    if (!url) return url.error();
    // libcurl reads some addresses that are not plain http ones so that
    // dropping the fragment leaves one it refuses ("file:#?q" gives
    // "file:"): a request must go out with an address it reads.
    Result<void> built = checkAddress(*url);
    if (!built) return built.error();
    request.url = std::move(*url);
  } else {
    request.url = shared.url;
    Result<void> written = json::writeCompact(request.body, element);
    if (!written) return written.error();
  }
  return request;
}

std::string canonicalHeaderName(std::string_view name) {
  std::string canonical(name);
  if (!std::all_of(name.begin(), name.end(), isTokenChar)) return canonical;
  bool startsWord = true;
  for (char& c : canonical) {
    if (startsWord && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!startsWord && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    startsWord = c == '-';
  }
  return canonical;
}

}  // namespace jsonbatch::batch
