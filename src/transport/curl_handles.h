#pragma once

// Owners of libcurl's handles and texts, for the transport alone: each is
// freed once, when its owner goes, on every way out.

#include <curl/curl.h>

#include <memory>

namespace jsonbatch::transport {

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ShareCleanup {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
struct UrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;
using ShareHandle = std::unique_ptr<CURLSH, ShareCleanup>;
using UrlHandle = std::unique_ptr<CURLU, UrlCleanup>;
// A text libcurl allocated for us.
using CurlText = std::unique_ptr<char, CurlFree>;

// The part `part` of the address held in `url`; null when libcurl has none
// to give.
inline CurlText urlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  const CURLUcode code = curl_url_get(url, part, &text, flags);
  CurlText owned(text);
  if (code != CURLUE_OK) owned.reset();
  return owned;
}

}  // namespace jsonbatch::transport
