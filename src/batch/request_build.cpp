#include "batch/request_build.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "base/ascii.h"
#include "base/json_kind.h"
#include "json/writer.h"
#include "transport/address.h"
#include "transport/form_query.h"

namespace jsonbatch::batch {

namespace {

constexpr std::string_view kMethodsFailure =
    "Only two methods accepted :GET, POST.";

bool isAuthorization(std::string_view name) {
  return ascii::equalsIgnoringCase(name, "authorization");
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

Result<std::string> getAddress(std::string_view address,
                               const json::Value& element) {
  // Only an object has members to send; any other element would go out as
  // the bare address, which is not what its caller meant.
  if (!element.is_object()) {
    return fail("GET element must be a JSON object, not " +
                std::string(kindName(element.kind())));
  }
  const AddressParts parts = splitAddress(address);
  std::vector<transport::FormField> fields =
      transport::decodeQuery(parts.query);
  for (const auto& member : element.get_object()) {
    const json::String* value = member.value().if_string();
    if (value == nullptr) continue;
    fields.push_back(
        {std::string(member.key()), std::string(value->data(), value->size())});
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

RequestTemplate makeRequestTemplate(
    std::string method, std::string url, std::string_view login,
    std::string_view password,
    const std::map<std::string, std::string>& headers) {
  RequestTemplate shared;
  shared.method = std::move(method);
  shared.url = std::move(url);
  if (shared.method != "GET" && shared.method != "POST") {
    shared.failure = fail(std::string(kMethodsFailure));
    return shared;
  }
  // An address too long for any request is refused by the engine instead,
  // as too long rather than malformed.
  if (shared.url.size() <= transport::kLargestRequestHead) {
    if (Result<void> address = transport::checkAddress(shared.url); !address) {
      shared.failure = address.error();
      return shared;
    }
  }
  // Names that differ only in letter case are one header: the later entry
  // replaces the earlier one.
  std::map<std::string, std::string> canonical;
  bool basicAuth = true;
  for (const auto& [name, value] : headers) {
    if (isAuthorization(name)) basicAuth = false;
    canonical.insert_or_assign(canonicalHeaderName(name), value);
  }
  if (basicAuth) {
    std::string credentials(login);
    credentials += ':';
    credentials += password;
    canonical.insert_or_assign("Authorization", "Basic " + base64(credentials));
  }
  for (auto& [name, value] : canonical) {
    shared.headers.push_back({name, std::move(value)});
  }
  return shared;
}

Result<requestStruct> buildRequest(const RequestTemplate& shared,
                                   std::int64_t index,
                                   const json::Value& element) {
  // Encoded for every method, as a GET's element must be JSON all the same.
  std::string reqJSON;
  if (Result<void> encoded = json::writeCompact(reqJSON, element); !encoded) {
    return encoded.error();
  }
  if (shared.failure) return *shared.failure;

  requestStruct record;
  record.index = index;
  transport::HttpRequest& request = record.httREQUEST;
  request.method = shared.method;
  request.headers = shared.headers;
  if (shared.method == "GET") {
    Result<std::string> url = getAddress(shared.url, element);
    if (!url) return url.error();
    // Dropping the fragment can leave an address libcurl refuses ("file:#?q"
    // gives "file:"): a request must go out with one it reads. One too long
    // for any request fails in the engine, in its words, where libcurl's
    // parser would take one past 8 MB for malformed.
    if (url->size() <= transport::kLargestRequestHead) {
      if (Result<void> built = transport::checkAddress(*url); !built) {
        return built.error();
      }
    }
    request.url = std::move(*url);
  } else {
    request.url = shared.url;
    request.body = std::move(reqJSON);
  }
  return record;
}

std::string canonicalHeaderName(std::string_view name) {
  std::string canonical(name);
  if (!std::all_of(name.begin(), name.end(), ascii::isTokenChar)) {
    return canonical;
  }
  bool startsWord = true;
  for (char& c : canonical) {
    c = startsWord ? ascii::toUpper(c) : ascii::toLower(c);
    startsWord = c == '-';
  }
  return canonical;
}

std::string base64(std::string_view bytes) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto byteAt = [&](std::size_t at) -> std::uint32_t {
    return at < bytes.size() ? static_cast<unsigned char>(bytes[at]) : 0u;
  };
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t group =
        byteAt(i) << 16 | byteAt(i + 1) << 8 | byteAt(i + 2);
    const std::size_t present = std::min<std::size_t>(bytes.size() - i, 3);
    // Three bytes make four characters; fewer at the end make one more
    // character than bytes, and "=" fills the four.
    for (std::size_t k = 0; k < 4; ++k) {
      out.push_back(k <= present ? kAlphabet[(group >> (18 - 6 * k)) & 0x3f]
                                 : '=');
    }
  }
  return out;
}

}  // namespace jsonbatch::batch
