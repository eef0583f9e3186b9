#pragma once

// The records result.json is made of. A record is written member by member
// in the order declared here (never re-sorted), with the same string and
// number rules as any other JSON the program writes.
//
// A slot holds what one element of the job's list came to: the answer the
// service gave (reshaped where it was a known envelope), or an error record.

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "json/value.h"
#include "log/failure.h"

namespace jsonbatch::job {

// One entry of a service's "error_message" list.
//   {"path": "/v1/items", "message": "[{...}]"}
struct errorDetails {
  std::string path;     // the request path, after any redirects
  std::string message;  // the service's list, as compact JSON text
};

// Why an element has no answer.
//   {"status": "429 Too Many Requests", "error": "...", "details": [...]}
// "status" is empty when no response arrived; "details" is written only when
// it is not empty.
struct errorStruct {
  std::string status;
  std::string error;
  std::vector<errorDetails> details;
};

// An element not answered yet holds std::monostate; a finished run has none.
using Slot = std::variant<std::monostate, json::Value, errorStruct>;

// The whole result of a job: one slot per element of its list, in order.
//   {"data": [slot, slot, ...]}
struct resultStruct {
  std::vector<Slot> data;
};

// Append the record indented as writeIndented would, at `depth`.
Result<void> writeRecord(std::string& out, const errorDetails& record,
                         std::size_t depth);
Result<void> writeRecord(std::string& out, const errorStruct& record,
                         std::size_t depth);
// An unfilled slot is written as null.
Result<void> writeSlot(std::string& out, const Slot& slot, std::size_t depth);
Result<void> writeRecord(std::string& out, const resultStruct& record,
                         std::size_t depth);

}  // namespace jsonbatch::job
