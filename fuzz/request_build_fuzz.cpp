// Builds GET and POST requests from arbitrary bytes and checks what must
// hold whatever the input:
//
// - an address libcurl accepts is accepted, and the GET address built from
//   an http or https one parses too, with the same scheme, credentials, host,
//   port and path as libcurl saw in the original, no fragment, and a query
//   written only in form encoding, names in byte order;
// - a built query read back and built again is unchanged;
// - canonical header names keep their length and letters, and are their own
//   canonical form.
//
// The input is an address line, a header-name line, then the element: JSON
// text when it reads as JSON, otherwise lines taken as name, value, name,
// value... of an object, so that names and values hold any bytes at all.

#include <curl/curl.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "batch/request_build.h"
#include "json/reader.h"
#include "json/writer.h"
#include "json_fuzz_support.h"
#include "transport/form_query.h"
#include "transport/http_failure.h"

namespace {

using namespace jsonbatch;
using fuzz::check;

// Cuts the text before the first newline off the front of rest and drops the newline itself.
// Without a newline the whole of rest is returned and rest becomes empty, which is what ends the
// loop in elementOf. "a\n" gives "a" and leaves nothing, so a final newline adds no empty line.
// The result views the caller's buffer and must not outlive it.
std::string_view nextLine(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  rest =
      end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values other than EOF, and a plain char may be
    // negative for bytes from 0x80 up, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

void checkCanonical(std::string_view name) {
  const std::string canonical = batch::canonicalHeaderName(name);
  check(sameIgnoringCase(canonical, name),
        "a canonical name differs from its name beyond letter case");
  check(batch::canonicalHeaderName(canonical) == canonical,
        "a canonical name is not its own canonical form");
}

using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// libcurl's reading of an address, or nothing when it refuses it.
CurlUrl curlParse(const std::string& address) {
  CurlUrl url(curl_url(), &curl_url_cleanup);
  check(url != nullptr, "out of memory");
  // c_str() would end at the first NUL, so libcurl would judge only the part before it; such an
  // address counts as refused instead. CURLU_NO_AUTHORITY lets an address with an empty host
  // through.
  if (address.find('\0') != std::string::npos ||
      curl_url_set(url.get(), CURLUPART_URL, address.c_str(),
                   CURLU_NO_AUTHORITY) != CURLUE_OK) {
    // Callers test the pointer, so a refused address has to come back as null and not as an empty
    // handle.
    url.reset();
  }
  return url;
}

// Returns the part as libcurl holds it, with no flags, so neither percent-decoded nor filled in
// with a default port. A part that is absent gives nullopt, which compares unequal to one that is
// present but empty.
std::optional<std::string> partOf(const CurlUrl& url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url.get(), part, &text, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  // libcurl allocates the text, so it is copied before curl_free releases it.
  std::string copy(text);
  curl_free(text);
  return copy;
}

bool isHexUpper(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

void checkFormEncoded(std::string_view query) {
  for (std::size_t i = 0; i < query.size(); ++i) {
    const char c = query[i];
    if (c == '%') {
      // The bound comes first so that a cut-off escape such as "%4" at the end fails the check
      // without its missing digit being read.
      check(i + 2 < query.size() && isHexUpper(query[i + 1]) &&
                isHexUpper(query[i + 2]),
            "a query escape is not % and two upper-case hex digits");
      // Steps over the two digits; the loop's own ++i then moves past the last of them.
      i += 2;
      continue;
    }
    check(std::isalnum(static_cast<unsigned char>(c)) ||
              std::string_view("-_.~+=&").find(c) != std::string_view::npos,
          "a query holds a byte form encoding escapes");
  }
}

json::Value elementOf(std::string_view rest) {
  Result<json::Value> read = json::readJson(rest);
  // Valid JSON wins, so the element may be of any kind here, while the fallback below always gives
  // an object whose members are all strings.
  if (read) return std::move(*read);
  json::Object object;
  while (!rest.empty()) {
    const std::string_view name = nextLine(rest);
    const std::string_view value = nextLine(rest);
    // With an odd number of lines the last name gets an empty value, and a repeated name keeps its
    // last value.
    object[name] = value;
  }
  return object;
}

Result<transport::HttpRequest> build(const char* method,
                                     const std::string& address,
                                     const json::Value& element) {
  const batch::RequestTemplate shared =
      batch::makeRequestTemplate(method, address, "", "", {});
  Result<batch::requestStruct> record = batch::buildRequest(shared, 0, element);
  if (!record) return record.error();
  return std::move(record->httREQUEST);
}

void checkGet(const std::string& address, const json::Value& element) {
  const CurlUrl original = curlParse(address);
  const Result<transport::HttpRequest> request = build("GET", address, element);
  // The address is judged before the element: when both are bad, the error must be the one about
  // the address.
  if (!original) {
    check(!request && request.error().text.starts_with(
                          "parse " + transport::quotedAddress(address) + ": "),
          "an address libcurl refuses is not refused as one");
    return;
  }
  if (!element.is_object()) {
    check(!request && request.error().text.starts_with(
                          "GET element must be a JSON object, not "),
          "an element that is not an object is not refused as one");
    return;
  }
  if (!request) {
    // Only an address of another scheme may leave, without its fragment, one
    // libcurl refuses.
    const std::optional<std::string> scheme =
        partOf(original, CURLUPART_SCHEME);
    // An http or https address has no excuse to fail once libcurl has accepted it and the element
    // is an object.
    check(scheme != "http" && scheme != "https" &&
              request.error().text.starts_with("parse \""),
          "a GET request fails on a good address: " + request.error().text);
    return;
  }
  const std::string& url = request->url;
  check(url.find('#') == std::string::npos, "a fragment is kept");
  const CurlUrl built = curlParse(url);
  check(built != nullptr, "libcurl refuses a built address: " + url);
  // Optionals are compared, so a part missing from the original must also be missing from the
  // built address; a port that was not written may not appear.
  for (const CURLUPart part :
       {CURLUPART_SCHEME, CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS,
        CURLUPART_HOST, CURLUPART_ZONEID, CURLUPART_PORT, CURLUPART_PATH}) {
    check(partOf(original, part) == partOf(built, part),
          "a built address differs from its address before the query: " + url);
  }

  const std::size_t mark = url.find('?');
  const std::string query =
      mark == std::string::npos ? std::string() : url.substr(mark + 1);
  check(mark == std::string::npos || !query.empty(), "an empty query kept");
  check(partOf(built, CURLUPART_QUERY).value_or("") == query,
        "libcurl sees another query than the one written: " + url);
  checkFormEncoded(query);

  const std::vector<transport::FormField> fields =
      transport::decodeQuery(query);
  for (std::size_t i = 1; i < fields.size(); ++i) {
    // Only a strictly smaller name fails, so repeated names may stand side by side.
    check(!(fields[i].name < fields[i - 1].name),
          "query names are not in byte order");
  }
  // Only string members are expected to become fields. For an address ending in ?a=1&b=2 and the
  // element {"a":"x","d":3}, two fields come from the address and one from the element, so three
  // are expected: the second "a" is added, not merged, and "d" is left out.
  std::size_t strings = 0;
  for (const auto& member : element.get_object()) {
    if (member.value().is_string()) ++strings;
  }
  const std::size_t fromAddress =
      transport::decodeQuery(partOf(original, CURLUPART_QUERY).value_or(""))
          .size();
  check(fields.size() == fromAddress + strings,
        "a built query has another number of fields than it was given");

  // An empty object adds no fields, so building from the finished address must reproduce it byte
  // for byte, order and escapes included.
  const Result<transport::HttpRequest> again =
      build("GET", url, json::Object());
  check(again.has_value() && again->url == url,
        "a built address built again changes: " + url);
}

// Unlike GET, a POST takes an element of any kind and leaves the address untouched, fragment and
// query order included. For a refused address only the failure is checked, not its message.
void checkPost(const std::string& address, const json::Value& element) {
  const Result<transport::HttpRequest> request =
      build("POST", address, element);
  if (!curlParse(address)) {
    check(!request, "an address libcurl refuses goes out in a POST");
    return;
  }
  check(request.has_value() && request->url == address,
        "a POST address is not sent as given");
  std::string body;
  // The operands run left to right, so body is filled before it is compared.
  check(json::writeCompact(body, element).has_value() && body == request->body,
        "a POST body is not the element's compact JSON");
}

void checkShared(const std::string& address, std::string_view headerName,
                 const json::Value& element) {
  // The map tells names apart by case, so it can hold several spellings of one header. Member
  // names are added to provoke that; emplace ignores a name already there.
  std::map<std::string, std::string> headers{{std::string(headerName), "v"}};
  if (element.is_object()) {
    for (const auto& member : element.get_object()) {
      headers.emplace(std::string(member.key()), "v");
    }
  }
  const batch::RequestTemplate shared =
      batch::makeRequestTemplate("GET", address, headerName, "pw", headers);
  // makeRequestTemplate reports a bad address in the template's failure field, where buildRequest
  // returns an error.
  if (!curlParse(address)) {
    check(shared.failure.has_value(), "an address libcurl refuses is accepted");
    return;
  }
  check(!shared.failure, "good settings fail");
  std::set<std::string> names;
  bool ownAuthorization = false;
  for (const auto& [name, value] : headers) {
    // Spellings that share a canonical form collapse into one entry here, and the template must
    // likewise send that header once.
    names.insert(batch::canonicalHeaderName(name));
    ownAuthorization =
        ownAuthorization || sameIgnoringCase(name, "authorization");
  }
  // Basic credentials are expected only when no given header is an Authorization in some letter
  // case.
  if (!ownAuthorization) names.insert("Authorization");
  std::set<std::string> sent;
  for (const transport::HttpHeader& header : shared.headers) {
    // The set would hide a repeated header from the comparison below, so each insertion is checked
    // by itself.
    check(sent.insert(header.name).second, "a header is sent twice");
  }
  check(sent == names,
        "headers not in canonical form, or Basic credentials added where they "
        "should not be, or missing");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  // The order of these calls fixes the input's layout. The address is copied because curlParse
  // needs a NUL-terminated string; the header name stays a view into data.
  const std::string address(nextLine(rest));
  const std::string_view headerName = nextLine(rest);
  const json::Value element = elementOf(rest);

  checkCanonical(headerName);
  // The address is not a header name, but the canonical form must hold for any bytes, so it serves
  // as one more sample.
  checkCanonical(address);
  if (element.is_object()) {
    for (const auto& member : element.get_object()) {
      checkCanonical(member.key());
    }
  }
  checkGet(address, element);
  checkPost(address, element);
  checkShared(address, headerName, element);
  return 0;
}
