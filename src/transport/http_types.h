#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.h"

namespace jsonbatch::transport {

// The longest head a request may have, its request line and header lines
// together: libcurl builds it in a buffer of 1 MiB. The engine fails a
// longer one before anything is sent, where libcurl would take it for
// running out of memory.
inline constexpr std::size_t kLargestRequestHead = (std::size_t{1} << 20) - 1;

struct HttpHeader {
  std::string name;
  std::string value;
};

// A request exactly as it goes out: the caller has already settled every
// name and value.
struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
};

struct HttpResponse {
  int statusCode = 0;
  // The code, a blank and the reason phrase: "200 OK", "404 Not Found".
  std::string statusText;
  std::string body;
  // Where the last redirect led; the request's URL when there was none.
  std::string finalUrl;
  // The fields of this response the engine was asked to keep
  // (HttpEngineOptions::keptHeaders): each name as sent, its value without
  // the white space around it, in the order they came, repeats kept. A 1xx
  // or a redirect that was followed adds none. Braced so that code which
  // lists the fields above and leaves this one out builds without a warning.
  std::vector<HttpHeader> headers{};
};

// A response, a failure, or both: a run stopped by the redirect limit fails
// and still tells which response stopped it (with an empty body), and so
// does an answer whose body was refused.
struct HttpOutcome {
  std::optional<HttpResponse> response;
  // Why the exchange failed; none when it succeeded, whatever its status.
  std::optional<Failure> failure;

  bool failed() const { return failure.has_value(); }
};

struct HttpCompletion {
  std::uint64_t tag = 0;
  HttpOutcome outcome;
};

}  // namespace jsonbatch::transport
