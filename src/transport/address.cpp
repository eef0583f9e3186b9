#include "transport/address.h"

#include <curl/curl.h>

#include <new>
#include <string>

#include "base/ascii.h"
#include "json/writer.h"
#include "transport/curl_handles.h"

namespace jsonbatch::transport {

namespace {

Failure parseFailure(std::string_view address, CURLUcode code) {
  return fail("parse " + quotedAddress(address) + ": " +
              ascii::lowerCase(curl_url_strerror(code)));
}

// The letter that follows the backslash in a byte's short escape, or 0 for
// a byte that has none.
char shortEscape(unsigned char c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '\a':
      return 'a';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '\v':
      return 'v';
    default:
      return 0;
  }
}

// "%" and two hex digits in either case become their byte; any other "%"
// stays as it is.
std::string percentDecoded(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int high = text[i] == '%' && i + 2 < text.size()
                         ? ascii::hexValue(text[i + 1])
                         : -1;
    const int low = high >= 0 ? ascii::hexValue(text[i + 2]) : -1;
    if (low >= 0) {
      decoded.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      decoded.push_back(text[i]);
    }
  }
  return decoded;
}

void appendHexEscape(std::string& out, unsigned char byte) {
  out += "\\x";
  out += ascii::hexDigit(byte >> 4, ascii::HexLetters::lower);
  out += ascii::hexDigit(byte, ascii::HexLetters::lower);
}

}  // namespace

Result<void> checkAddress(std::string_view address) {
  // libcurl reads a C string: a NUL would hide the rest from the check.
  if (address.find('\0') != std::string_view::npos) {
    return parseFailure(address, CURLUE_MALFORMED_INPUT);
  }
  const UrlHandle url(curl_url());
  if (!url) return fail("out of memory");
  const std::string text(address);
  // Parsed as the engine's libcurl will parse it, so that an address fails
  // here, once and in its own words, rather than on every request.
  const CURLUcode code =
      curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NO_AUTHORITY);
  if (code != CURLUE_OK) return parseFailure(address, code);
  return {};
}

std::string quotedAddress(std::string_view address) {
  const std::string masked = maskPassword(address);
  std::string quoted = "\"";
  quoted.reserve(masked.size() + 2);
  const auto* p = reinterpret_cast<const unsigned char*>(masked.data());
  const auto* end = p + masked.size();
  while (p != end) {
    const unsigned char c = *p;
    if (c >= 0x80) {
      const std::size_t length = json::utf8SequenceLength(p, end);
      if (length == 0) {
        appendHexEscape(quoted, c);
        ++p;
        continue;
      }
      quoted.append(reinterpret_cast<const char*>(p), length);
      p += length;
      continue;
    }
    ++p;
    if (const char escape = shortEscape(c); escape != 0) {
      quoted += '\\';
      quoted += escape;
    } else if (c < 0x20 || c == 0x7f) {
      appendHexEscape(quoted, c);
    } else {
      quoted += static_cast<char>(c);
    }
  }
  quoted += '"';
  return quoted;
}

bool hasNoHost(std::string_view address) {
  const std::size_t scheme = address.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view authority = address.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  // What is left is host[:port]; an IPv6 host starts with "[".
  return authority.empty() || authority.front() == ':';
}

std::string requestPath(std::string_view address) {
  const UrlHandle url(curl_url());
  if (!url) throw std::bad_alloc();
  const std::string text(address);
  // Read as checkAddress reads the job's address, with the path kept as
  // written and the blanks that libcurl leaves in a redirect's fragment.
  const CURLUcode code =
      curl_url_set(url.get(), CURLUPART_URL, text.c_str(),
                   CURLU_NO_AUTHORITY | CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE);
  if (code == CURLUE_OUT_OF_MEMORY) throw std::bad_alloc();
  if (code != CURLUE_OK) return {};
  const CurlText escaped = urlPart(url.get(), CURLUPART_PATH);
  if (!escaped) return {};
  // libcurl says "/" for an address with no path at all. Its authority ends
  // at the first "/", "?" or "#", so a path of a lone "/" is the last byte
  // before the query and the fragment.
  if (std::string_view(escaped.get()) == "/" &&
      !address.substr(0, address.find_first_of("?#")).ends_with('/')) {
    return {};
  }
  // Decoded here rather than by libcurl, which refuses an escaped control
  // byte ("%00" to "%1F") that an address the service answered may hold,
  // and otherwise decodes just as this does.
  return percentDecoded(escaped.get());
}

std::string maskPassword(std::string_view url) {
  std::size_t schemeEnd = url.find("://");
  std::size_t authorityStart =
      schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
  std::size_t authorityEnd = url.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string_view::npos) authorityEnd = url.size();
  std::string_view authority =
      url.substr(authorityStart, authorityEnd - authorityStart);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string masked(url.substr(0, authorityStart + colon + 1));
  masked += "***";
  masked += url.substr(authorityStart + at);
  return masked;
}

}  // namespace jsonbatch::transport
