#include "batch/response_checks.h"

#include <string>
#include <utility>

#include "json/writer.h"

namespace jsonbatch::batch {

namespace {

std::string_view textOf(const json::String& text) {
  return {text.data(), text.size()};
}

// The member `name` of `object` when it is a text.
const json::String* textMember(const json::Object& object,
                               std::string_view name) {
  const json::Value* value = object.if_contains(name);
  return value == nullptr ? nullptr : value->if_string();
}

// The first element of a list when it is an object.
const json::Object* firstObject(const json::Value& value) {
  const json::Array* list = value.if_array();
  if (list == nullptr || list->empty()) return nullptr;
  return list->front().if_object();
}

std::string compactText(const json::Value& value) {
  std::string text;
  // A decoded answer has no number without a JSON form, so this never
  // fails; if it did, the record would carry the writer's reason instead.
  if (Result<void> written = json::writeCompact(text, value); !written) {
    return written.error().text;
  }
  return text;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Failure> isOrrimError(const json::Object& anyResponse) {
  if (!anyResponse.contains("ErrorType")) return std::nullopt;
  const json::Value* items = anyResponse.if_contains("ErrorItems");
  if (items == nullptr) return std::nullopt;
  if (const json::Object* first = firstObject(*items)) {
    if (const json::String* message = textMember(*first, "ErrorMessage")) {
      return fail(std::string(textOf(*message)));
    }
  }
  // Not the shape such services send; the items themselves then tell the
  // reader more than an empty reason would.
  return fail(compactText(*items));
}

std::optional<Failure> isYandexError(const json::Object& anyResponse,
                                     std::int64_t statusCode) {
  const json::Value* detail = anyResponse.if_contains("detail");
  if (detail == nullptr || anyResponse.contains("data")) return std::nullopt;
  if (statusCode == 404) return fail("Result is empty");
  if (const json::String* text = detail->if_string()) {
    return fail(std::string(textOf(*text)));
  }
  if (detail->is_array()) {
    std::string errString;
    if (const json::Object* first = firstObject(*detail)) {
      if (const json::String* msg = textMember(*first, "msg")) {
        errString += textOf(*msg);
      }
      if (const json::String* type = textMember(*first, "type")) {
        errString += '\n';
        errString += textOf(*type);
      }
    }
    return fail(std::move(errString));
  }
  return fail("HTTP response type is unknown.");
}

Unwrapped isYandexOK(json::Object& anyResponse, std::int64_t index,
                     const ResponseFacts& response, TopLevel topLevel) {
  const double position = static_cast<double>(index);
  json::Value* data = anyResponse.if_contains("data");
  if (data == nullptr || !data->is_object()) {
    anyResponse.insert_or_assign("index", position);
    return {&anyResponse, std::nullopt};
  }
  json::Object& d = data->get_object();
  d.insert_or_assign("index", position);

  Unwrapped unwrapped{&d, std::nullopt};
  json::Value* errorMessage = nullptr;
  for (auto& member : anyResponse) {
    const std::string_view name = member.key();
    if (name == "data") continue;
    if (name == "error_message") {
      errorMessage = &member.value();
      continue;
    }
    if (topLevel == TopLevel::dropped) {
      // The same storage on both sides, so this moves the member's tree
      // rather than copying it.
      d.insert_or_assign(name, std::move(member.value()));
    } else {
      d.insert_or_assign(name, member.value());
    }
  }
  // Handled after the other members, so that its "error" wins over a
  // top-level "error": it is the more specific of the two.
  if (errorMessage != nullptr) {
    const json::Object* first = firstObject(*errorMessage);
    const json::String* annotation =
        first == nullptr ? nullptr : textMember(*first, "annotation");
    if (annotation != nullptr) {
      job::errorDetails details;
      details.Status = response.statusCode;
      details.StatusString = response.statusText;
      details.Reason = textOf(*annotation);
      details.Url = requestPath(response.finalUrl);
      details.Json = json::Value(compactText(*errorMessage));
      // Holds the member's place among D's sorted names until the record
      // is written in its stead.
      d.insert_or_assign("error", nullptr);
      unwrapped.dataError = std::move(details);
    } else if (topLevel == TopLevel::dropped) {
      d.insert_or_assign("error", std::move(*errorMessage));
    } else {
      d.insert_or_assign("error", *errorMessage);
    }
  }
  return unwrapped;
}

std::string requestPath(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t authority =
      scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t start = url.find_first_of("/?#", authority);
  if (start == std::string_view::npos || url[start] != '/') return {};
  const std::size_t end = url.find_first_of("?#", start);
  const std::string_view escaped = url.substr(start, end - start);
  std::string path;
  path.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const int high = i + 2 < escaped.size() && escaped[i] == '%'
                         ? hexDigit(escaped[i + 1])
                         : -1;
    const int low = high >= 0 ? hexDigit(escaped[i + 2]) : -1;
    if (low >= 0) {
      path.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      path.push_back(escaped[i]);
    }
  }
  return path;
}

}  // namespace jsonbatch::batch
