#pragma once

// Turns one element of a job's list into the exact request that goes out.
//
// POST sends the element as compact JSON. GET sends no body: the element
// must be an object, and its members whose values are strings join the
// address's own query, names in byte order. Header names are put in
// canonical form ("content-type" -> "Content-Type"); with basicAuth set and
// no Authorization header of the job's own, "Basic " + Base64 of
// login:password is added.

#include <string>
#include <string_view>
#include <vector>

#include "job/job_file.h"
#include "json/value.h"
#include "log/failure.h"
#include "transport/http_types.h"

namespace jsonbatch::batch {

// The parts of a request every element shares, settled once per run.
struct requestStruct {
  std::string method;  // "GET" or "POST"
  std::string url;     // the job's address, scheme included
  std::vector<transport::HttpHeader>
      headers;  // canonical names, credentials added
};

// Fails with "Only two methods accepted :GET, POST." for any other method,
// and with `parse "ADDRESS": reason` when libcurl cannot parse the address.
Result<requestStruct> makeRequestStruct(const job::JobSettings& settings);

// Fails with `parse "ADDRESS": reason` when the address cannot be parsed (its
// password masked as in exchange failures), or
// with "GET element must be a JSON object, not a list" (a string, a number,
// a boolean, null). A GET address keeps everything before its query as
// written; its fragment is dropped, and an empty query leaves no "?".
Result<transport::HttpRequest> buildRequest(const requestStruct& shared,
                                            const json::Value& element);

// "content-type" -> "Content-Type"; a name holding a character that is not
// an HTTP token character is returned unchanged.
std::string canonicalHeaderName(std::string_view name);

}  // namespace jsonbatch::batch
