// Takes each input as a response the way a run does: the first byte picks
// the status and whether the job keeps original answers, the rest is the
// body. The slot it leaves must read back as JSON and hold what the body's
// shape calls for: a record for an empty or undecodable body, an empty list
// or a failing check; otherwise the answer marked with the element's
// position, a list reshaped by its length, an envelope unwrapped. And the
// body read as a run reads it, in pieces cut where the network might have
// cut it, must leave the very same slot, byte for byte.

#include <unistd.h>

#include <algorithm>
#include <boost/json/monotonic_resource.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "batch/request_worker.h"
#include "batch/response_checks.h"
#include "json/reader.h"
#include "json_fuzz_support.h"
#include "support/json_same.h"

namespace {

using namespace jsonbatch;
using fuzz::check;
using json::Value;

constexpr std::string_view kUrl = "http://127.0.0.1:1/v1/items";
constexpr int kStatuses[] = {200, 201, 204, 400, 404, 429, 500, 503};

// The log a run writes to, in a folder of this process's own, made once.
log::ErrorLog& runLog() {
  static log::ErrorLog log = [] {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() /
        ("jsonbatch-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    return log::ErrorLog::open(folder);
  }();
  return log;
}

// The slot's text when the body arrives in pieces, cut at places drawn from
// `seed`: mostly small pieces, now and then a large one.
std::string slotFromPieces(const std::string& body, int status, bool origResp,
                           std::uint64_t seed) {
  batch::Throttle throttle{8, false};
  batch::ResultSlots result(1, origResp);
  batch::DecodeMemory memory;
  const std::vector<std::string> errlist;
  const batch::Worker worker{throttle, runLog(), errlist, origResp,
                             kUrl,     result,   memory};
  boost::json::monotonic_resource arena;
  json::JsonStream stream;
  stream.reset(boost::json::storage_ptr(&arena));
  std::uint64_t state = seed | 1;
  for (std::size_t at = 0; at < body.size();) {
    state = state * 6364136223846793005U + 1442695040888963407U;
    const std::size_t most = (state >> 60) == 0 ? 4096 : 17;
    const std::size_t size =
        std::min<std::size_t>(1 + (state >> 33) % most, body.size() - at);
    stream.write(std::string_view(body).substr(at, size));
    at += size;
  }
  const transport::HttpResponse response{
      status, std::to_string(status) + " Fine", {}, std::string(kUrl)};
  Result<Value> decoded =
      body.empty() ? Result<Value>(fail("")) : stream.finish();
  const Value element = json::Object{{"q", "1"}};
  batch::takeAnswer(worker, 0, element, response, body.size(), decoded);
  Result<std::string> text = result.finish();
  return text ? *text : "unwritable: " + text.error().text;
}

bool isListOfObjects(const Value& body) {
  if (body.is_null()) return true;
  const json::Array* list = body.if_array();
  if (list == nullptr) return false;
  for (const Value& item : *list) {
    if (!item.is_object() && !item.is_null()) return false;
  }
  return true;
}

const json::Object& recordError(const Value& slot) {
  const json::Object* object = slot.if_object();
  check(object != nullptr && object->size() == 2 && object->contains("index") &&
            object->contains("error"),
        "not an error record");
  return object->at("error").get_object();
}

void checkRecord(const Value& slot, int status, std::string_view reasonStart) {
  const json::Object& error = recordError(slot);
  check(error.at("status").to_number<double>() == status,
        "the record's status is not the response's");
  const json::String& reason = error.at("reason").get_string();
  check(std::string_view(reason.data(), reason.size()).starts_with(reasonStart),
        "the record's reason is not the expected one");
  check(error.at("url").get_string() == kUrl, "the record names another url");
}

bool hasIndex(const Value& slot) {
  const json::Object* object = slot.if_object();
  return object != nullptr && object->contains("index");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0) return 0;
  const int status = kStatuses[data[0] & 7];
  const bool origResp = (data[0] & 8) != 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

  batch::Throttle throttle{8, false};
  batch::ResultSlots result(1, origResp);
  batch::DecodeMemory memory;
  const std::vector<std::string> errlist;
  const batch::Worker worker{throttle, runLog(), errlist, origResp,
                             kUrl,     result,   memory};
  transport::HttpOutcome outcome;
  outcome.response = transport::HttpResponse{
      status, std::to_string(status) + " Fine", body, std::string(kUrl)};
  const Value element = json::Object{{"q", "1"}};
  batch::takeExchange(worker, 0, element, outcome);

  check(result.isFilled(0), "no activating errors, yet the slot is empty");
  Result<std::string> text = result.finish();
  check(text.has_value(), "the slot cannot be written");
  std::uint64_t seed = 0;
  for (std::size_t i = 1; i < size && i < 9; ++i) seed = seed * 131 + data[i];
  const std::string fromPieces =
      slotFromPieces(body, status, origResp, seed ^ size);
  if (fromPieces != *text) {
    fuzz::failCheck(
        "the body read in pieces leaves another slot than read "
        "whole:\n" +
        fromPieces + "\n" + *text);
  }
  Result<Value> whole = json::readJson(*text);
  if (!whole) fuzz::failCheck("the result does not read back: " + *text);
  const Value slot = origResp ? *whole : whole->at("data").at(0);

  if (body.empty()) {
    checkRecord(slot, 0, "Body response is empty");
    return 0;
  }
  Result<Value> decoded = json::readJson(body);
  if (!decoded) {
    checkRecord(slot, status, "json: ");
    return 0;
  }
  if (isListOfObjects(*decoded)) {
    const json::Array* list = decoded->if_array();
    const std::size_t count = list == nullptr ? 0 : list->size();
    if (origResp) {
      check(test::jsonDifference(slot, *decoded).empty(),
            "an original list is not stored as it came");
    } else if (count == 0) {
      checkRecord(slot, status, "Result is empty");
    } else if (count == 1) {
      check(hasIndex(slot) && slot.at("index").to_number<double>() == 0,
            "a one-element list's object lacks its position");
    } else {
      check(slot.get_object().size() == 2 &&
                test::jsonDifference(slot.at("data"), *decoded).empty(),
            "a list of several is not wrapped whole");
    }
    return 0;
  }
  const json::Object* object = decoded->if_object();
  if (object == nullptr) {
    checkRecord(slot, status, "json: cannot decode ");
    return 0;
  }
  if (!origResp) {
    if (std::optional<Failure> failure = batch::isOrrimError(*object)) {
      checkRecord(slot, status, failure->text);
      return 0;
    }
    if (std::optional<Failure> failure =
            batch::isYandexError(*object, status)) {
      checkRecord(slot, status, failure->text);
      return 0;
    }
  }
  check(hasIndex(slot), "a stored object lacks its position");
  // Every member of the answer other than the envelope's own is kept,
  // where the unwrapped object stands or in the kept answer.
  const Value* dataMember = object->if_contains("data");
  const bool envelope = dataMember != nullptr && dataMember->is_object();
  const json::Object& stored = slot.get_object();
  for (const auto& member : *object) {
    if (member.key() == "index") continue;
    if (envelope && !origResp &&
        (member.key() == "data" || member.key() == "error_message")) {
      continue;
    }
    check(stored.contains(member.key()), "a member of the answer was lost");
  }
  return 0;
}
