#pragma once

// The checks an object answer (`anyResponse`) goes through, in this order:
// two error shapes that services answer with, then the "data" envelope,
// unwrapped. They read the answer as the read kept it apart (the members of
// the top-level object and of a few objects in it, see answerInterest), and
// reshape it by putting together pieces of its text, never a copy of it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "json/text_reader.h"

namespace jsonbatch::batch {

// What the checks and the worker read of an answer: the members of the
// top-level object, of its "data" object, and of the first element of its
// "ErrorItems", "detail" and "error_message" lists and of a top-level list;
// the texts of "detail", and of "ErrorMessage", "msg", "type" and
// "annotation" in those first elements.
const json::Interest& answerInterest();

// An object answer as read: `members` is one of `document.objects`.
struct AnswerObject {
  json::TextDocument& document;
  const json::KeptObject& members;
};

// Fails, with the first item's message, for an answer of the shape
// {"ErrorType": ..., "ErrorItems": [{"ErrorMessage": "..."}, ...]}. Both
// members must be there; any value of "ErrorType" counts, null too.
Result<void> isOrrimError(const AnswerObject& anyResponse);

// Fails for an answer {"detail": ...} without a "data" member: with "Result
// is empty" when the status is 404, otherwise with the detail's text, the
// first list item's "msg" and "type" on two lines, or "HTTP response type
// is unknown."
Result<void> isYandexError(const AnswerObject& anyResponse,
                           std::int64_t statusCode);

// What an answer in a "data" envelope says about itself: read from the
// response that brought it.
struct ResponseFacts {
  std::int64_t statusCode = 0;
  std::string_view statusText;
  std::string_view finalUrl;  // after redirects
};

// Whether the answer itself is stored, with its "data" object reshaped in
// it, or only what isYandexOK makes of it.
enum class TopLevel { kept, dropped };

// Unwraps and marks an object answer, and never fails: the text to store
// for it, a piece of its document. Without "data": the answer with
// "index" set to `index`. With a "data" object D: D with "index" set, then
// every other top-level member put in (a top-level "index" or "error"
// replacing D's), then an "error_message" list whose first item has a text
// "annotation" as D's "error" record (its "url" the path of the final
// address, transport::requestPath), any other "error_message" as D's
// "error" as it is; with TopLevel::kept, the answer with "index" set and
// that D as its "data". A "data" that is not an object is treated as no
// envelope, so that nothing of the answer is lost.
json::TextPiece isYandexOK(const AnswerObject& anyResponse, std::int64_t index,
                           const ResponseFacts& response, TopLevel topLevel);

// `object` with its member "index" set to `index`, added in its place among
// the names or replacing one there: a piece of `document`.
json::TextPiece withIndex(json::TextDocument& document,
                          const json::KeptObject& object, std::int64_t index);

}  // namespace jsonbatch::batch
