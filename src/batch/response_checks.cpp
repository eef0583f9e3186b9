#include "batch/response_checks.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "json/writer.h"

namespace jsonbatch::batch {

namespace {

struct UrlHandleFree {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

struct CurlTextFree {
  void operator()(char* text) const { curl_free(text); }
};

std::string text(const json::String& value) {
  return std::string(value.data(), value.size());
}

std::string compactText(const json::Value& value) {
  std::string out;
  Result<void> written = json::writeCompact(out, value);
  if (!written) {
    // Only a value built in memory, never a decoded answer, can hold a
    // number with no JSON form; the record then says so rather than lose
    // the error it is about.
    return written.error().text;
  }
  return out;
}

// A string as it is, anything else as the JSON it was.
std::string textOf(const json::Value& value) {
  if (const json::String* string = value.if_string()) return text(*string);
  return compactText(value);
}

bool isListOfObjects(const json::Value& value) {
  const json::Array* list = value.if_array();
  return list != nullptr && !list->empty() &&
         std::all_of(list->begin(), list->end(),
                     [](const json::Value& item) { return item.is_object(); });
}

job::errorStruct errorRecord(std::string_view statusText, std::string error) {
  return job::errorStruct{std::string(statusText), std::move(error), {}};
}

// The error record of an "error_message" member.
job::errorStruct errorMessageRecord(const json::Value& errorMessage,
                                    std::string_view statusText,
                                    std::string_view path) {
  const json::Array* list = errorMessage.if_array();
  if (list == nullptr || list->empty() || !list->front().is_object()) {
    return errorRecord(statusText, compactText(errorMessage));
  }
  std::string listText = compactText(errorMessage);
  const json::Value* message =
      list->front().get_object().if_contains("message");
  job::errorStruct record =
      errorRecord(statusText, message != nullptr && message->is_string()
                                  ? text(message->get_string())
                                  : listText);
  record.details.push_back(
      job::errorDetails{std::string(path), std::move(listText)});
  return record;
}

}  // namespace

std::optional<job::errorStruct> isOrrimError(const json::Object& answer,
                                             std::string_view statusText) {
  const json::Value* errorType = answer.if_contains("ErrorType");
  if (errorType == nullptr) return std::nullopt;
  std::string error = textOf(*errorType);
  const json::Value* errorItems = answer.if_contains("ErrorItems");
  if (errorItems != nullptr && isListOfObjects(*errorItems)) {
    error += ": ";
    error += compactText(*errorItems);
  }
  return errorRecord(statusText, std::move(error));
}

std::string requestPath(std::string_view url) {
  const std::unique_ptr<CURLU, UrlHandleFree> handle(curl_url());
  if (handle == nullptr) return {};
  // Taken apart the way the engine sends it, so the path is the one the
  // service saw.
  const std::string whole(url);
  constexpr unsigned flags =
      CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_PATH_AS_IS;
  if (curl_url_set(handle.get(), CURLUPART_URL, whole.c_str(), flags) !=
      CURLUE_OK) {
    return {};
  }
  char* raw = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_PATH, &raw, 0) != CURLUE_OK) {
    return {};
  }
  const std::unique_ptr<char, CurlTextFree> path(raw);
  return std::string(path.get());
}

std::optional<job::errorStruct> isYandexError(const json::Object& answer,
                                              std::string_view statusText,
                                              std::string_view path) {
  if (const json::Value* detail = answer.if_contains("detail")) {
    const json::Array* list = detail->if_array();
    // An empty list says nothing by itself; the member's name tells what
    // it was.
    if (list != nullptr && list->empty()) {
      return errorRecord(statusText, "detail: []");
    }
    return errorRecord(statusText, textOf(*detail));
  }
  if (const json::Value* errorMessage = answer.if_contains("error_message")) {
    return errorMessageRecord(*errorMessage, statusText, path);
  }
  return std::nullopt;
}

bool isYandexOK(const json::Object& answer) { return answer.contains("data"); }

job::Slot reshapeAnswer(json::Value answer, std::string_view statusText,
                        std::string_view finalUrl) {
  json::Object* object = answer.if_object();
  if (object == nullptr) {
    return job::Slot(std::in_place_type<json::Value>, std::move(answer));
  }
  if (std::optional<job::errorStruct> error =
          isOrrimError(*object, statusText)) {
    return job::Slot(std::in_place_type<job::errorStruct>, std::move(*error));
  }
  // Only an "error_message" record names the path; taking the URL apart
  // for every other answer would be wasted.
  const std::string path =
      object->contains("error_message") ? requestPath(finalUrl) : std::string();
  if (std::optional<job::errorStruct> error =
          isYandexError(*object, statusText, path)) {
    return job::Slot(std::in_place_type<job::errorStruct>, std::move(*error));
  }
  if (isYandexOK(*object)) {
    // A move keeps the member's storage: "data" can be a hundred megabytes.
    return job::Slot(std::in_place_type<json::Value>,
                     std::move(object->at("data")));
  }
  return job::Slot(std::in_place_type<json::Value>, std::move(answer));
}

}  // namespace jsonbatch::batch
