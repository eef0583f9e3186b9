#pragma once

// Turns one element of a job's list into the exact request that goes out.
//
// POST sends the element as compact JSON. GET sends no body: the element
// must be an object, and its members whose values are texts join the
// address's own query, names in byte order. The job's headers go out under
// their canonical names; unless one of them is an authorization header,
// "Basic " + Base64 of login:password is added, even when both are empty.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "json/value.h"
#include "transport/http_types.h"

namespace jsonbatch::batch {

// What every request of a run shares, settled once before the first pass.
struct RequestTemplate {
  std::string method;                          // "GET" or "POST"
  std::string url;                             // the job's request address
  std::vector<transport::HttpHeader> headers;  // canonical names, credentials
  // Why every element fails to build: a method other than GET and POST, or
  // an address that cannot be parsed. Each element still gets its own
  // record with this text.
  std::optional<Failure> failure;
};

// `method` is the job's, already in upper case.
RequestTemplate makeRequestTemplate(
    std::string method, std::string url, std::string_view login,
    std::string_view password,
    const std::map<std::string, std::string>& headers);

// One element's prepared request. The rest of what its worker needs (the
// address for error records, the element, the job's activating errors and
// flag) is the run's, the same for every element.
struct requestStruct {
  std::int64_t index = 0;  // the element's position, also its slot
  transport::HttpRequest httREQUEST;
};

// Fails with the encoder's text, the template's failure, or
// "GET element must be a JSON object, not a list" (a string, a number, a
// boolean, null) for a GET element that has no members to send.
Result<requestStruct> buildRequest(const RequestTemplate& shared,
                                   std::int64_t index,
                                   const json::Value& element);

// "content-type" -> "Content-Type"; a name holding a character that is not
// an HTTP token character is returned unchanged.
std::string canonicalHeaderName(std::string_view name);

// Standard Base64 with "=" padding.
std::string base64(std::string_view bytes);

}  // namespace jsonbatch::batch
