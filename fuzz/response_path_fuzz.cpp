// Takes each input as a response the way a run does: the first byte picks
// the status and whether the job keeps original answers, the rest is the
// body. The body goes through the answer pool as a run's bodies do, once in
// one piece and once cut where the network might have cut it: both must
// leave the very same slot, byte for byte. That slot must read back as JSON
// and hold what a reading of the whole body into a tree, reshaped by the
// rules written out again here, says it should: a record for an empty or
// undecodable body, an empty list or a failing check; otherwise the answer
// marked with the element's position, a list reshaped by its length, an
// envelope unwrapped.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "batch/answer_pool.h"
#include "batch/response_checks.h"
#include "json/reader.h"
#include "json/writer.h"
#include "json_fuzz_support.h"
#include "support/json_same.h"
#include "transport/address.h"

namespace {

using namespace jsonbatch;
using fuzz::check;
using json::Value;

constexpr std::string_view kUrl = "http://127.0.0.1:1/v1/items";
constexpr std::string_view kFinalUrl = "http://127.0.0.1:1/v1/it%20ems?q=1";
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

const Value& element() {
  static const Value value = json::Object{{"q", "1"}};
  return value;
}

// result.json for one element whose answer is `body`, handed to the pool in
// pieces split at offsets drawn from `seed` (0: in one piece): mostly small
// pieces, now and then a large one.
std::string resultOf(const std::string& body, int status, bool origResp,
                     std::uint64_t seed) {
  batch::Throttle throttle{8, false};
  batch::ResultSlots result(1, origResp);
  const std::vector<std::string> errlist;
  const batch::StoreContext context{throttle, runLog(), errlist,
                                    origResp, kUrl,     result};
  const std::vector<Value> elements = {element()};
  {
    batch::AnswerPool pool(context, elements, 1, {});
    pool.expect(0);
    std::uint64_t state = seed | 1;
    for (std::size_t at = 0; at < body.size();) {
      state = state * 6364136223846793005U + 1442695040888963407U;
      const std::size_t most = seed == 0            ? body.size()
                               : (state >> 60) == 0 ? 4096
                                                    : 17;
      const std::size_t size =
          std::min<std::size_t>(1 + (state >> 33) % most, body.size() - at);
      pool.take(0, std::string_view(body).substr(at, size));
      at += size;
    }
    transport::HttpCompletion completion;
    completion.outcome.response = transport::HttpResponse{
        status, std::to_string(status) + " Fine", {}, std::string(kFinalUrl)};
    pool.complete(std::move(completion));
    pool.waitForStored(1, std::chrono::seconds(60));
  }
  check(result.isFilled(0), "no activating errors, yet the slot is empty");
  std::string text;
  const Result<void> written =
      result.finish([&](std::string_view piece) -> Result<void> {
        text += piece;
        return {};
      });
  return written ? text : "unwritable: " + written.error().text;
}

// ---------------------------------------------------------------------------
// The rules again, on the tree of the whole body.

// Numbers as a read gives them: doubles.
Value number(int value) { return static_cast<double>(value); }

Value record(int status, std::string_view reason) {
  return json::Object{
      {"index", number(0)},
      {"error", json::Object{{"status", number(status)},
                             {"statusString",
                              status == 0 ? std::string()
                                          : std::to_string(status) + " Fine"},
                             {"reason", reason},
                             {"url", kUrl},
                             {"json", element()}}}};
}

const json::String* textMember(const Value* object, std::string_view name) {
  if (object == nullptr || !object->is_object()) return nullptr;
  const Value* member = object->get_object().if_contains(name);
  return member == nullptr ? nullptr : member->if_string();
}

const Value* firstElement(const Value* list) {
  if (list == nullptr || !list->is_array() || list->get_array().empty()) {
    return nullptr;
  }
  return &list->get_array().front();
}

std::string compactOf(const Value& value) {
  std::string text;
  check(json::writeCompact(text, value).has_value(), "a value has no text");
  return text;
}

std::string textOf(const json::String& text) {
  return {text.data(), text.size()};
}

// The verdict of the two error shapes, none when the answer passes.
std::optional<std::string> verdict(const json::Object& object, int status) {
  if (object.contains("ErrorType")) {
    if (const Value* items = object.if_contains("ErrorItems")) {
      const json::String* message =
          textMember(firstElement(items), "ErrorMessage");
      return message != nullptr ? textOf(*message) : compactOf(*items);
    }
  }
  const Value* detail = object.if_contains("detail");
  if (detail == nullptr || object.contains("data")) return std::nullopt;
  if (status == 404) return "Result is empty";
  if (detail->is_string()) return textOf(detail->get_string());
  if (!detail->is_array()) return "HTTP response type is unknown.";
  std::string reason;
  const Value* first = firstElement(detail);
  if (const json::String* msg = textMember(first, "msg")) {
    reason += textOf(*msg);
  }
  if (const json::String* type = textMember(first, "type")) {
    reason += '\n';
    reason += textOf(*type);
  }
  return reason;
}

// What an object answer is stored as.
Value unwrapped(json::Object object, int status, bool origResp) {
  Value* data = object.if_contains("data");
  if (data == nullptr || !data->is_object()) {
    object["index"] = number(0);
    return object;
  }
  json::Object inData = data->get_object();
  inData["index"] = number(0);
  for (const auto& member : object) {
    if (member.key() == "data" || member.key() == "error_message") continue;
    inData[member.key()] = member.value();
  }
  if (const Value* errorMessage = object.if_contains("error_message")) {
    const json::String* annotation =
        textMember(firstElement(errorMessage), "annotation");
    if (annotation != nullptr) {
      inData["error"] =
          json::Object{{"status", number(status)},
                       {"statusString", std::to_string(status) + " Fine"},
                       {"reason", *annotation},
                       {"url", transport::requestPath(kFinalUrl)},
                       {"json", compactOf(*errorMessage)}};
    } else {
      inData["error"] = *errorMessage;
    }
  }
  if (!origResp) return inData;
  object["index"] = number(0);
  object["data"] = std::move(inData);
  return object;
}

bool isListOfObjects(const Value& body) {
  if (body.is_null()) return true;
  const json::Array* list = body.if_array();
  return list != nullptr &&
         std::all_of(list->begin(), list->end(), [](const Value& item) {
           return item.is_object() || item.is_null();
         });
}

const char* kindName(const Value& value) {
  if (value.is_array()) return "a list";
  if (value.is_string()) return "a string";
  if (value.is_bool()) return "a boolean";
  return "a number";
}

// The slot the rules call for, from the body read whole into a tree.
Value expectedSlot(const std::string& body, int status, bool origResp) {
  if (body.empty()) return record(0, "Body response is empty");
  Result<Value> decoded = json::readJson(body);
  if (!decoded) return record(status, "json: " + decoded.error().text);
  if (isListOfObjects(*decoded)) {
    if (origResp) return *decoded;
    const json::Array* list = decoded->if_array();
    if (list == nullptr || list->empty()) {
      return record(status, "Result is empty");
    }
    if (list->size() == 1) {
      json::Object only =
          list->front().is_null() ? json::Object() : list->front().get_object();
      only["index"] = number(0);
      return only;
    }
    return json::Object{{"data", *decoded}, {"index", number(0)}};
  }
  const json::Object* object = decoded->if_object();
  if (object == nullptr) {
    return record(status, std::string("json: cannot decode ") +
                              kindName(*decoded) + " into an object");
  }
  if (!origResp) {
    if (std::optional<std::string> reason = verdict(*object, status)) {
      return record(status, *reason);
    }
  }
  return unwrapped(*object, status, origResp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0) return 0;
  const int status = kStatuses[data[0] & 7];
  const bool origResp = (data[0] & 8) != 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::string whole = resultOf(body, status, origResp, 0);
  std::uint64_t seed = size;
  for (std::size_t i = 1; i < size && i < 9; ++i) seed = seed * 131 + data[i];
  const std::string fromPieces = resultOf(body, status, origResp, seed);
  if (fromPieces != whole) {
    fuzz::failCheck(
        "the body read in pieces leaves another slot than read "
        "whole:\n" +
        fromPieces + "\n" + whole);
  }
  Result<Value> written = json::readJson(whole);
  if (!written) fuzz::failCheck("the result does not read back: " + whole);
  const Value expected = expectedSlot(body, status, origResp);
  const Value& slot = origResp ? *written : written->at("data").at(0);
  const std::string difference = test::jsonDifference(slot, expected);
  if (!difference.empty()) {
    fuzz::failCheck("the slot is not what the rules say, at " + difference +
                    ":\n" + whole + "\n" + compactOf(expected));
  }
  return 0;
}
