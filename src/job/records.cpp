#include "job/records.h"

#include <new>
#include <string_view>

#include "json/writer.h"

namespace jsonbatch::job {
namespace {

// `"name": ` on a line of its own, after a comma unless it is the first.
void startMember(std::string& out, std::string_view name, bool first,
                 std::size_t depth) {
  if (!first) out.push_back(',');
  json::appendLineBreak(out, depth + 1);
  json::appendString(out, name);
  out.append(": ");
}

void appendInteger(std::string& out, std::int64_t number) {
  out.append(std::to_string(number));
}

Result<void> appendDetails(std::string& out, const errorDetails& record,
                           std::size_t depth) {
  out.push_back('{');
  startMember(out, "status", true, depth);
  appendInteger(out, record.Status);
  startMember(out, "statusString", false, depth);
  json::appendString(out, record.StatusString);
  startMember(out, "reason", false, depth);
  json::appendString(out, record.Reason);
  startMember(out, "url", false, depth);
  json::appendString(out, record.Url);
  startMember(out, "json", false, depth);
  Result<void> written = json::writeIndented(out, record.Json, depth + 1);
  if (!written) return written;
  json::appendLineBreak(out, depth);
  out.push_back('}');
  return {};
}

Result<void> appendError(std::string& out, const errorStruct& record,
                         std::size_t depth) {
  out.push_back('{');
  startMember(out, "index", true, depth);
  appendInteger(out, record.Index);
  startMember(out, "error", false, depth);
  Result<void> written = appendDetails(out, record.Error, depth + 1);
  if (!written) return written;
  json::appendLineBreak(out, depth);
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
    written = fail("out of memory while writing JSON");
  }
  if (!written) out.resize(sizeBefore);
  return written;
}

}  // namespace

Result<void> writeRecord(std::string& out, const errorDetails& record,
                         std::size_t depth) {
  return keepingOutOnFailure(out,
                             [&] { return appendDetails(out, record, depth); });
}

Result<void> writeRecord(std::string& out, const errorStruct& record,
                         std::size_t depth) {
  return keepingOutOnFailure(out,
                             [&] { return appendError(out, record, depth); });
}

}  // namespace jsonbatch::job
