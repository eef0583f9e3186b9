#pragma once

// Recognises the error and envelope shapes services answer with, working in
// place on the decoded answer.

#include <optional>
#include <string>
#include <string_view>

#include "job/records.h"
#include "json/value.h"

namespace jsonbatch::batch {

// {"ErrorType": ..., "ErrorItems": [...]}: an error record, or nothing when
// the object is not of that shape.
std::optional<job::errorStruct> isOrrimError(const json::Object& answer,
                                             std::string_view statusText);

// The path part of `url`, as the request went out: "http://h:1/v1/x?q=1"
// gives "/v1/x", "http://h:1" gives "/". Empty when the URL cannot be taken
// apart, which a URL the engine has already sent to never is.
std::string requestPath(std::string_view url);

// {"detail": ...} or {"error_message": [...]}: an error record (with
// errorDetails naming `path`, the request path), or nothing.
std::optional<job::errorStruct> isYandexError(const json::Object& answer,
                                              std::string_view statusText,
                                              std::string_view path);

// {"data": ...} envelope: true when `answer` is one; the caller then takes
// the "data" member out by move.
bool isYandexOK(const json::Object& answer);

// What an answer becomes in its slot: the decoded value, reshaped by the
// checks above. `finalUrl` is where the request ended after redirects.
job::Slot reshapeAnswer(json::Value answer, std::string_view statusText,
                        std::string_view finalUrl);

}  // namespace jsonbatch::batch
