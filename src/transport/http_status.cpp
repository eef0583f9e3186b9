/*
 * Builds the "code phrase" text of a response in one of two ways. A status line with its own
 * phrase is cut up by statusTextOfLine, which leaves the table alone; a bare code goes through
 * standardStatusText, which finds the phrase by binary search in a constant table. Nothing is kept
 * between calls, so they can come in any order.
 */
#include "transport/http_status.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/ascii.h"

namespace jsonbatch::transport {

namespace {

struct Registered {
  int code;
  std::string_view phrase;
};

// The registered status codes, sorted by code.
constexpr std::array kRegistered = {
    Registered{100, "Continue"},
    Registered{101, "Switching Protocols"},
    Registered{102, "Processing"},
    Registered{103, "Early Hints"},
    Registered{200, "OK"},
    Registered{201, "Created"},
    Registered{202, "Accepted"},
    Registered{203, "Non-Authoritative Information"},
    Registered{204, "No Content"},
    Registered{205, "Reset Content"},
    Registered{206, "Partial Content"},
    Registered{207, "Multi-Status"},
    Registered{208, "Already Reported"},
    Registered{226, "IM Used"},
    Registered{300, "Multiple Choices"},
    Registered{301, "Moved Permanently"},
    Registered{302, "Found"},
    Registered{303, "See Other"},
    Registered{304, "Not Modified"},
    Registered{305, "Use Proxy"},
    Registered{307, "Temporary Redirect"},
    Registered{308, "Permanent Redirect"},
    Registered{400, "Bad Request"},
    Registered{401, "Unauthorized"},
    Registered{402, "Payment Required"},
    Registered{403, "Forbidden"},
    Registered{404, "Not Found"},
    Registered{405, "Method Not Allowed"},
    Registered{406, "Not Acceptable"},
    Registered{407, "Proxy Authentication Required"},
    Registered{408, "Request Timeout"},
    Registered{409, "Conflict"},
    Registered{410, "Gone"},
    Registered{411, "Length Required"},
    Registered{412, "Precondition Failed"},
    Registered{413, "Content Too Large"},
    Registered{414, "URI Too Long"},
    Registered{415, "Unsupported Media Type"},
    Registered{416, "Range Not Satisfiable"},
    Registered{417, "Expectation Failed"},
    Registered{418, "I'm a teapot"},
    Registered{421, "Misdirected Request"},
    Registered{422, "Unprocessable Content"},
    Registered{423, "Locked"},
    Registered{424, "Failed Dependency"},
    Registered{425, "Too Early"},
    Registered{426, "Upgrade Required"},
    Registered{428, "Precondition Required"},
    Registered{429, "Too Many Requests"},
    Registered{431, "Request Header Fields Too Large"},
    Registered{451, "Unavailable For Legal Reasons"},
    Registered{500, "Internal Server Error"},
    Registered{501, "Not Implemented"},
    Registered{502, "Bad Gateway"},
    Registered{503, "Service Unavailable"},
    Registered{504, "Gateway Timeout"},
    Registered{505, "HTTP Version Not Supported"},
    Registered{506, "Variant Also Negotiates"},
    Registered{507, "Insufficient Storage"},
    Registered{508, "Loop Detected"},
    Registered{510, "Not Extended"},
    Registered{511, "Network Authentication Required"},
};

}  // namespace

std::string_view standardReasonPhrase(int code) {
  // Finds the first entry whose code is not below the wanted one. This holds only while the table
  // stays in ascending order: an entry added out of place could hide codes that are there.
  auto found = std::lower_bound(
      kRegistered.begin(), kRegistered.end(), code,
      [](const Registered& entry, int wanted) { return entry.code < wanted; });
  // A code in a gap lands on the next entry (306 on 307) and one above 511 on the end. The end is
  // tested first because it must not be dereferenced.
  if (found == kRegistered.end() || found->code != code) return {};
  return found->phrase;
}

std::string standardStatusText(int code) {
  std::string text = std::to_string(code);
  text += ' ';
  // An unregistered code adds nothing here, so 299 yields "299 " with its blank kept.
  text += standardReasonPhrase(code);
  return text;
}

std::string statusTextOfLine(std::string_view line) {
  if (!line.starts_with("HTTP/")) return {};
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return {};
  std::string_view rest = line.substr(blank + 1);
  // The size is tested first so that begin() + 3 stays in range: "HTTP/1.1 20" leaves "20" and
  // gives an empty text.
  if (rest.size() < 3 ||
      !std::all_of(rest.begin(), rest.begin() + 3, ascii::isDigit)) {
    return {};
  }
  // From "404 Not Here" the text starts as "404 " and gains "Not Here" from offset 4; a bare "200"
  // ends as "200 ", blank included.
  std::string text(rest.substr(0, 3));
  text += ' ';
  // The phrase follows the single blank after the code, kept byte for byte.
  if (rest.size() > 4) text += rest.substr(4);
  return text;
}

}  // namespace jsonbatch::transport
