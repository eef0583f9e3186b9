#pragma once

// The records result.json holds besides the services' own answers. A record
// is written member by member in the order declared here, every member every
// time (never sorted, never left out when 0 or empty), with the same string
// and number rules as any other JSON the program writes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/failure.h"
#include "json/value.h"

namespace jsonbatch::job {

// What went wrong with one element, or what a service's "error_message"
// said about an answer.
//   {"status": 429, "statusString": "429 Too Many Requests", "reason": "...",
//    "url": "https://host/v1/items", "json": <the element, or a text>}
struct errorDetails {
  std::int64_t Status = 0;   // the HTTP status code; 0 where there was none
  std::string StatusString;  // "429 Too Many Requests"; empty where none
  std::string Reason;        // the failure's text
  std::string Url;           // the job's request address, or a request path
  json::Value Json;          // the element that failed, as the job gave it
};

// An element that has no answer: its position in the job's list and why.
//   {"index": 3, "error": {...}}
struct errorStruct {
  std::int64_t Index = 0;
  errorDetails Error;
};

// Append the record's compact text, as json::writeCompact writes a value:
// result.json indents it with the rest. A failure (a number in Json with no
// JSON form, or no memory) leaves `out` as it was.
Result<void> writeRecord(std::string& out, const errorDetails& record);
Result<void> writeRecord(std::string& out, const errorStruct& record);

// Appends the details' compact text up to their "json" value, which the
// caller writes, then "}": for a value too large to hold as a Value first.
void writeRecordBeforeJson(std::string& out, const errorDetails& record);

}  // namespace jsonbatch::job
