#pragma once

// The checks a decoded object answer (`anyResponse`) goes through, in this
// order: two error shapes that services answer with, then the "data"
// envelope, unwrapped in place.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "job/records.h"
#include "json/value.h"

namespace jsonbatch::batch {

// {"ErrorType": ..., "ErrorItems": [{"ErrorMessage": "..."}, ...]}: a
// failure with the first item's message. Both members must be there; any
// value of "ErrorType" counts, null too.
std::optional<Failure> isOrrimError(const json::Object& anyResponse);

// {"detail": ...} without a "data" member: a failure with "Result is empty"
// when the status is 404, otherwise with the detail's text, the first list
// item's "msg" and "type" on two lines, or "HTTP response type is unknown."
std::optional<Failure> isYandexError(const json::Object& anyResponse,
                                     std::int64_t statusCode);

// What an answer in a "data" envelope says about itself: read from the
// response that brought it.
struct ResponseFacts {
  std::int64_t statusCode = 0;
  std::string_view statusText;
  std::string_view finalUrl;  // after redirects
};

// Whether members moved into the "data" object may leave the answer: only
// when the answer itself will not be stored.
enum class TopLevel { kept, dropped };

// Where isYandexOK left what to store.
struct Unwrapped {
  // The object to store: the answer's "data" object, or the answer itself
  // when it has no "data" object. Points into the answer.
  json::Object* stored = nullptr;
  // When set, the "error" member of the "data" object is written as this
  // record (made from an "error_message" list) instead of its placeholder.
  std::optional<job::errorDetails> dataError;
};

// Without "data": adds "index" to the answer itself. With a "data" object D:
// sets D's "index", then moves (or, with TopLevel::kept, copies) every other
// top-level member into D, a top-level "index" or "error" replacing D's; an
// "error_message" list whose first item has a text "annotation" becomes D's
// "error" record, any other "error_message" becomes D's "error" as it is.
// Never fails. A "data" that is not an object is treated as no envelope, so
// that nothing of the answer is lost.
Unwrapped isYandexOK(json::Object& anyResponse, std::int64_t index,
                     const ResponseFacts& response, TopLevel topLevel);

// The path of `url`, percent-escapes decoded, without scheme, host, query
// and fragment: "http://h:1/v1/a%20b?q=1" gives "/v1/a b"; empty when the
// URL has no path.
std::string requestPath(std::string_view url);

}  // namespace jsonbatch::batch
