#include "transport/request_headers.h"

#include <algorithm>

#include "base/ascii.h"

namespace jsonbatch::transport {

namespace {

using ascii::equalsIgnoringCase;

// Headers that carry the caller's identity, kept from every origin but the
// one the exchange began with.
bool isCredential(std::string_view name) {
  return equalsIgnoringCase(name, "authorization") ||
         equalsIgnoringCase(name, "www-authenticate") ||
         equalsIgnoringCase(name, "cookie") ||
         equalsIgnoringCase(name, "cookie2");
}

// The one header meant for the proxy rather than the service.
bool isProxyCredential(std::string_view name) {
  return equalsIgnoringCase(name, "proxy-authorization");
}

// Headers that never reach the service as they stand.
bool isLeftOut(const HttpHeader& header) {
  return equalsIgnoringCase(header.name, "host") ||
         equalsIgnoringCase(header.name, "content-length") ||
         isProxyCredential(header.name) ||
         (header.value.empty() &&
          equalsIgnoringCase(header.name, "user-agent"));
}

// "GET /path?query HTTP/1.1\r\n": the target is the address after its
// authority, up to a fragment.
std::size_t requestLineSize(const HttpRequest& request) {
  const std::string_view url = request.url;
  const std::size_t scheme = url.find("://");
  const std::size_t authority =
      scheme == std::string_view::npos ? 0 : scheme + 3;
  std::size_t target = url.find_first_of("/?#", authority);
  if (target == std::string_view::npos) target = url.size();
  std::size_t fragment = url.find('#', target);
  if (fragment == std::string_view::npos) fragment = url.size();
  return request.method.size() + 1 + (fragment - target) +
         std::string_view(" HTTP/1.1\r\n").size();
}

}  // namespace

std::size_t requestHeadAtLeast(const HttpRequest& request) {
  std::size_t size = requestLineSize(request);
  for (const HttpHeader& header : request.headers) {
    if (isLeftOut(header)) continue;
    // "Name: value\r\n", and "Name:\r\n" for an empty one.
    size += header.name.size() + 3;
    if (!header.value.empty()) size += header.value.size() + 1;
  }
  return size;
}

std::string_view oversizedRequestCause(const HttpRequest& request) {
  return requestLineSize(request) > kLargestRequestHead
             ? "request URL too long"
             : "request headers too large";
}

bool hasHeader(const std::vector<HttpHeader>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const HttpHeader& h) {
    return equalsIgnoringCase(h.name, name);
  });
}

void setHopHeaders(Transfer& transfer, bool sendsBody) {
  transfer.headerLines.clear();
  transfer.headerOffsets.clear();
  auto addLine = [&](std::string_view name, std::string_view value,
                     bool remove) {
    transfer.headerOffsets.push_back(transfer.headerLines.size());
    transfer.headerLines += name;
    // "Name:" tells libcurl to drop its own header of that name; "Name;"
    // sends the header with an empty value.
    if (remove) {
      transfer.headerLines += ':';
    } else if (value.empty()) {
      transfer.headerLines += ';';
    } else {
      transfer.headerLines += ": ";
      transfer.headerLines += value;
    }
    transfer.headerLines += '\0';
  };
  bool hasAccept = false;
  bool hasExpect = false;
  bool hasContentType = false;
  const HttpHeader* proxyCredential = nullptr;
  for (const HttpHeader& header : transfer.request.headers) {
    // The URL and the body decide these.
    if (equalsIgnoringCase(header.name, "host") ||
        equalsIgnoringCase(header.name, "content-length")) {
      continue;
    }
    if (isProxyCredential(header.name)) {
      proxyCredential = &header;
      continue;
    }
    if (!transfer.sendCredentials && isCredential(header.name)) continue;
    hasAccept = hasAccept || equalsIgnoringCase(header.name, "accept");
    hasExpect = hasExpect || equalsIgnoringCase(header.name, "expect");
    hasContentType =
        hasContentType || equalsIgnoringCase(header.name, "content-type");
    // An empty User-Agent asks for none at all rather than an empty one.
    const bool remove =
        header.value.empty() && equalsIgnoringCase(header.name, "user-agent");
    addLine(header.name, header.value, remove);
  }
  if (!hasAccept) addLine("Accept", {}, true);
  if (!hasExpect) addLine("Expect", {}, true);
  if (sendsBody && !hasContentType) addLine("Content-Type", {}, true);

  // The list's nodes point into one buffer, both reused between requests,
  // instead of one allocation per header.
  const std::size_t count = transfer.headerOffsets.size();
  transfer.headerNodes.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    transfer.headerNodes[i].data =
        transfer.headerLines.data() + transfer.headerOffsets[i];
    transfer.headerNodes[i].next =
        i + 1 < count ? &transfer.headerNodes[i + 1] : nullptr;
  }
  curl_easy_setopt(transfer.easy.get(), CURLOPT_HTTPHEADER,
                   count == 0 ? nullptr : transfer.headerNodes.data());

  // libcurl sends this list only to a proxy: in its CONNECT, and beside the
  // request itself when the proxy forwards plain http. Without a proxy on
  // the way it goes nowhere. Of several, the last is sent.
  transfer.proxyHeaderLine.clear();
  if (proxyCredential != nullptr && transfer.sendCredentials &&
      !proxyCredential->value.empty()) {
    transfer.proxyHeaderLine =
        proxyCredential->name + ": " + proxyCredential->value;
  }
  transfer.proxyHeaderNode.data = transfer.proxyHeaderLine.data();
  transfer.proxyHeaderNode.next = nullptr;
  curl_easy_setopt(
      transfer.easy.get(), CURLOPT_PROXYHEADER,
      transfer.proxyHeaderLine.empty() ? nullptr : &transfer.proxyHeaderNode);
}

}  // namespace jsonbatch::transport
