#pragma once

// What one finished exchange leaves in its element's slot: the answer
// (marked with the element's position, some shapes reshaped), an error
// record, or nothing when the failure is an activating error.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "batch/result_slots.h"
#include "batch/throttle.h"
#include "json/text_reader.h"
#include "json/value.h"
#include "log/error_log.h"
#include "transport/http_types.h"

namespace jsonbatch::batch {

// What storing an answer needs of the run besides the exchange: where
// activating errors go (throttle, log), how records and answers are made
// (errlist, origResp, url) and the slots they go into. The same for every
// element of a run; only the scratch differs between threads.
struct StoreContext {
  Throttle& throttle;
  log::ErrorLog& log;
  const std::vector<std::string>& errlist;
  bool origResp = false;
  std::string_view url;  // the job's request address, for error records
  ResultSlots& result;
  // Where slots are written before they are kept: each thread that stores
  // answers has its own; none for the slots' shared one.
  std::string* scratch = nullptr;
};

// Stores in slot `index` (whose element is `element`) a record of
// `failure` with the status pair given, or leaves the slot empty after
// signalling the throttle when the failure is an activating error; the
// answer's kept `headers` say what the service asks of the run's pace.
void takeFailure(const StoreContext& context, std::int64_t index,
                 const json::Value& element, std::int64_t status,
                 std::string_view statusString, std::string_view failure,
                 std::span<const transport::HttpHeader> headers = {});

// The same for an exchange that failed (outcome.failed()): the status pair
// is the response's when one came with the failure.
void takeFailure(const StoreContext& context, std::int64_t index,
                 const json::Value& element,
                 const transport::HttpOutcome& outcome);

// The same for a response whose body, of one byte or more, was read as it
// arrived into `body`, with the interest of the checks (answerInterest);
// the response's own body is not looked at. A large answer's text may be
// taken from `body` into its slot. In the adaptive mode a response whose
// status text holds an activating error is a refusal whatever its body,
// while its element has tries left.
void takeAnswer(const StoreContext& context, std::int64_t index,
                const json::Value& element,
                const transport::HttpResponse& response,
                Result<json::TextDocument>& body);

// The same for `response`, whose body is empty. Its record has no status,
// whatever came; in the adaptive mode its status text still tells a
// refusal, since a service that refuses often says nothing more.
void takeEmptyAnswer(const StoreContext& context, std::int64_t index,
                     const json::Value& element,
                     const transport::HttpResponse& response);

}  // namespace jsonbatch::batch
