// Takes each input as a response body the way a run does: decodes it,
// reshapes the answer into its slot and writes the slot as result.json
// would. The written text must read back, and must hold what the answer's
// shape calls for, worked out here from a copy of the answer: the "data"
// member of an envelope (moved, never copied), an error record for the
// error shapes, or the answer itself.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "batch/response_checks.h"
#include "job/records.h"
#include "json/reader.h"
#include "json/writer.h"
#include "json_fuzz_support.h"
#include "support/json_same.h"

namespace {

using namespace jsonbatch;
using fuzz::check;
using json::Value;

constexpr std::string_view kStatus = "422 Unprocessable Entity";
constexpr std::string_view kFinalUrl = "http://127.0.0.1:1/v1/items?page=2";
constexpr std::string_view kPath = "/v1/items";
// Where a slot sits in result.json: {"data": [slot, ...]}.
constexpr std::size_t kSlotDepth = 2;

bool isErrorShape(const Value& answer) {
  const json::Object* object = answer.if_object();
  return object != nullptr &&
         (object->contains("ErrorType") || object->contains("detail") ||
          object->contains("error_message"));
}

// Where a container's elements live, which a move keeps and a copy does
// not; null for a value with nothing stored apart.
const void* storageOf(const Value& value) {
  if (const json::String* text = value.if_string()) {
    // A short string is kept inside the value itself and moves with it.
    const auto* self = reinterpret_cast<const char*>(text);
    const bool inside =
        text->data() >= self && text->data() < self + sizeof(json::String);
    return inside ? nullptr : text->data();
  }
  if (const json::Array* list = value.if_array()) {
    return list->empty() ? nullptr : list->data();
  }
  if (const json::Object* object = value.if_object()) {
    return object->empty() ? nullptr : &*object->begin();
  }
  return nullptr;
}

std::string_view textMember(const json::Object& record, std::string_view name) {
  const Value* member = record.if_contains(name);
  check(member != nullptr && member->is_string(),
        "an error record without its string member");
  const json::String& text = member->get_string();
  return {text.data(), text.size()};
}

void checkErrorRecord(const job::errorStruct& record, const Value& written,
                      const Value& original) {
  check(record.status == kStatus, "the status is not the response's");
  const json::Object* object = written.if_object();
  check(object != nullptr, "an error record is not written as an object");
  check(textMember(*object, "status") == record.status,
        "the status does not read back");
  check(textMember(*object, "error") == record.error,
        "the error does not read back");

  // A string the service gave is the error as it is.
  const json::Object& answer = original.get_object();
  const Value* errorType = answer.if_contains("ErrorType");
  const Value* detail = answer.if_contains("detail");
  if (errorType != nullptr && errorType->is_string()) {
    check(record.error.starts_with(textMember(answer, "ErrorType")),
          "the error does not start with the ErrorType");
  } else if (errorType == nullptr && detail != nullptr && detail->is_string()) {
    check(record.error == textMember(answer, "detail"),
          "the error is not the detail");
  }

  const Value* details = object->if_contains("details");
  check(object->size() == (record.details.empty() ? 2u : 3u),
        "an error record has members it should not");
  if (record.details.empty()) return;

  check(!answer.contains("ErrorType") && !answer.contains("detail"),
        "details for a shape that has none");
  check(record.details.size() == 1, "more than one details entry");
  check(record.details[0].path == kPath, "details name the wrong path");
  const Result<Value> listed = json::readJson(record.details[0].message);
  check(listed.has_value(), "the details message is not JSON");
  check(test::jsonDifference(*listed, answer.at("error_message")).empty(),
        "the details message is not the service's list");

  check(details != nullptr && details->is_array() &&
            details->get_array().size() == 1 &&
            details->get_array()[0].is_object(),
        "details are not written as a list of one record");
  const json::Object& entry = details->get_array()[0].get_object();
  check(textMember(entry, "path") == record.details[0].path &&
            textMember(entry, "message") == record.details[0].message,
        "the details do not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  Result<Value> answer = json::readJson(body);
  if (!answer) return 0;

  const Value original = *answer;
  const json::Object* object = answer->if_object();
  const bool envelope =
      !isErrorShape(original) && object != nullptr && object->contains("data");
  const void* stored = storageOf(envelope ? object->at("data") : *answer);

  const job::Slot slot =
      batch::reshapeAnswer(std::move(*answer), kStatus, kFinalUrl);

  std::string out;
  const Result<void> written = job::writeSlot(out, slot, kSlotDepth);
  check(written.has_value(), "the slot cannot be written");
  const Result<Value> back = json::readJson(out);
  if (!back) fuzz::failCheck("the written slot does not read back: " + out);

  if (isErrorShape(original)) {
    const auto* record = std::get_if<job::errorStruct>(&slot);
    check(record != nullptr, "an error shape did not give an error record");
    checkErrorRecord(*record, *back, original);
    return 0;
  }
  const Value* kept = std::get_if<Value>(&slot);
  check(kept != nullptr, "an answer did not give a value");
  check(storageOf(*kept) == stored, "the slot's value was copied");
  const Value& expected = envelope ? original.at("data") : original;
  check(test::jsonDifference(*kept, expected).empty(),
        "the slot is not what the answer calls for");
  check(test::jsonDifference(*back, expected).empty(),
        "the written slot reads back differently");
  return 0;
}
