/*
 * Turns the two error records into compact JSON appended to a caller's string. The helpers nest:
 * an errorStruct's text wraps the errorDetails text, whose opening part also serves callers that
 * write the "json" value themselves. The helpers may leave half an object behind when they fail,
 * so both writeRecord overloads run them inside one guard that restores the string.
 */
#include "job/records.h"

#include <new>
#include <string_view>

#include "json/writer.h"

namespace jsonbatch::job {
namespace {

// `"name":`, after a comma unless it is the first.
void startMember(std::string& out, std::string_view name, bool first) {
  if (!first) out.push_back(',');
  json::appendString(out, name);
  out.push_back(':');
}

void appendInteger(std::string& out, std::int64_t number) {
  out.append(std::to_string(number));
}

void appendBeforeJson(std::string& out, const errorDetails& record) {
  out.push_back('{');
  startMember(out, "status", true);
  appendInteger(out, record.Status);
  startMember(out, "statusString", false);
  json::appendString(out, record.StatusString);
  startMember(out, "reason", false);
  json::appendString(out, record.Reason);
  startMember(out, "url", false);
  json::appendString(out, record.Url);
  startMember(out, "json", false);
}

Result<void> appendDetails(std::string& out, const errorDetails& record) {
  appendBeforeJson(out, record);
  Result<void> written = json::writeCompact(out, record.Json);
  // Returns with the brace still open; the guard cuts the partial text off.
  if (!written) return written;
  out.push_back('}');
  return {};
}

Result<void> appendError(std::string& out, const errorStruct& record) {
  out.push_back('{');
  startMember(out, "index", true);
  appendInteger(out, record.Index);
  startMember(out, "error", false);
  Result<void> written = appendDetails(out, record.Error);
  if (!written) return written;
  out.push_back('}');
  return {};
}

// Writing can fail part way; `out` is then put back as it was, as the value
// writer does.
template <class Write>
Result<void> keepingOutOnFailure(std::string& out, Write write) {
  const std::size_t sizeBefore = out.size();
  Result<void> written;
  try {
    written = write();
  } catch (const std::bad_alloc&) {
    // Growing the string can throw as well, so running out of memory joins the returned failures.
    written = fail("out of memory while writing JSON");
  }
  // Shrinking allocates nothing: 10 bytes before and 60 at the failure go back to the first 10.
  if (!written) out.resize(sizeBefore);
  return written;
}

}  // namespace

Result<void> writeRecord(std::string& out, const errorDetails& record) {
  return keepingOutOnFailure(out, [&] { return appendDetails(out, record); });
}

Result<void> writeRecord(std::string& out, const errorStruct& record) {
  return keepingOutOnFailure(out, [&] { return appendError(out, record); });
}

// Runs outside the guard, so std::bad_alloc reaches the caller.
void writeRecordBeforeJson(std::string& out, const errorDetails& record) {
  appendBeforeJson(out, record);
}

}  // namespace jsonbatch::job
