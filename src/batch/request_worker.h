#pragma once

// What one finished exchange leaves in its element's slot: the decoded
// answer (marked with the element's position, some shapes reshaped), an
// error record, or nothing when the failure is an activating error.

#include <boost/json/storage_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "batch/result_slots.h"
#include "batch/throttle.h"
#include "json/value.h"
#include "log/error_log.h"
#include "transport/http_types.h"

namespace jsonbatch::batch {

// Memory that answers are decoded into, kept from one answer to the next:
// a fresh arena per answer would take a page fault on every page of every
// large answer. Grows to what the largest answer so far needed, up to a cap.
class DecodeMemory {
 public:
  // Keeps at most `largestKept` bytes between answers.
  explicit DecodeMemory(std::size_t largestKept = std::size_t{32} << 20);
  DecodeMemory(DecodeMemory&&) noexcept;
  DecodeMemory& operator=(DecodeMemory&&) noexcept;
  ~DecodeMemory();

  // Decodes `text` and hands the outcome to `use`; a decoded value is gone
  // once `use` returns.
  void decode(std::string_view text,
              const std::function<void(Result<json::Value>&)>& use);

  // For an answer read in pieces: its tree goes in the storage `begin`
  // returns, and must be gone before `finish`, which lets the kept memory
  // grow to what the answer needed. `begin` finishes an answer still open.
  boost::json::storage_ptr begin();
  void finish();
  bool inUse() const;

  struct Answer;

 private:
  std::size_t largestKept_;
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t size_ = 0;
  std::unique_ptr<Answer> answer_;
};

// Everything a worker needs besides its exchange: the same for every
// element of a run.
struct Worker {
  Throttle& throttle;
  log::ErrorLog& log;
  const std::vector<std::string>& errlist;
  bool origResp = false;
  std::string_view url;  // the job's request address, for error records
  ResultSlots& result;
  DecodeMemory& memory;
  // Where slots are written before they are kept: each thread that stores
  // answers has its own; none for the slots' shared one.
  std::string* scratch = nullptr;
};

// Stores what the exchange of element `index` (whose value is `element`)
// came to in slot `index`, or leaves the slot empty after signalling the
// throttle. The body is the response's, decoded in `worker.memory`.
void takeExchange(const Worker& worker, std::int64_t index,
                  const json::Value& element,
                  const transport::HttpOutcome& outcome);

// The same for an exchange that failed (outcome.failed()).
void takeFailure(const Worker& worker, std::int64_t index,
                 const json::Value& element,
                 const transport::HttpOutcome& outcome);

// The same for a response whose body, `bodySize` bytes, was read as it
// arrived into `body` (ignored for an empty body); the response's own body
// is not looked at.
void takeAnswer(const Worker& worker, std::int64_t index,
                const json::Value& element,
                const transport::HttpResponse& response, std::uint64_t bodySize,
                Result<json::Value>& body);

}  // namespace jsonbatch::batch
