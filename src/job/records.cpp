#include "job/records.h"

#include <new>
#include <utility>

#include "json/writer.h"

namespace jsonbatch::job {
namespace {

// Writing a record can fail part way, in a nested value with a number that
// has no JSON form or when memory runs out; like the value writer, it then
// leaves `out` as it was.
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

// `"name": ` on a line of its own, after a comma unless it is the first.
void startMember(std::string& out, std::string_view name, bool first,
                 std::size_t depth) {
  if (!first) out.push_back(',');
  json::appendLineBreak(out, depth + 1);
  json::appendString(out, name);
  out.append(": ");
}

void appendStringMember(std::string& out, std::string_view name,
                        std::string_view value, bool first, std::size_t depth) {
  startMember(out, name, first, depth);
  json::appendString(out, value);
}

void closeObject(std::string& out, std::size_t depth) {
  json::appendLineBreak(out, depth);
  out.push_back('}');
}

// Writes `items` as an indented list at `depth`, each with `writeItem`.
template <class Items, class WriteItem>
Result<void> writeList(std::string& out, const Items& items, std::size_t depth,
                       WriteItem writeItem) {
  if (items.empty()) {
    out.append("[]");
    return {};
  }
  out.push_back('[');
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.push_back(',');
    first = false;
    json::appendLineBreak(out, depth + 1);
    Result<void> written = writeItem(item, depth + 1);
    if (!written) return written;
  }
  json::appendLineBreak(out, depth);
  out.push_back(']');
  return {};
}

void appendDetails(std::string& out, const errorDetails& record,
                   std::size_t depth) {
  out.push_back('{');
  appendStringMember(out, "path", record.path, true, depth);
  appendStringMember(out, "message", record.message, false, depth);
  closeObject(out, depth);
}

Result<void> appendError(std::string& out, const errorStruct& record,
                         std::size_t depth) {
  out.push_back('{');
  appendStringMember(out, "status", record.status, true, depth);
  appendStringMember(out, "error", record.error, false, depth);
  if (!record.details.empty()) {
    startMember(out, "details", false, depth);
    Result<void> written =
        writeList(out, record.details, depth + 1,
                  [&](const errorDetails& details,
                      std::size_t itemDepth) -> Result<void> {
                    appendDetails(out, details, itemDepth);
                    return {};
                  });
    if (!written) return written;
  }
  closeObject(out, depth);
  return {};
}

Result<void> appendSlot(std::string& out, const Slot& slot, std::size_t depth) {
  if (const auto* value = std::get_if<json::Value>(&slot)) {
    return json::writeIndented(out, *value, depth);
  }
  if (const auto* error = std::get_if<errorStruct>(&slot)) {
    return appendError(out, *error, depth);
  }
  out.append("null");
  return {};
}

}  // namespace

Result<void> writeRecord(std::string& out, const errorDetails& record,
                         std::size_t depth) {
  return keepingOutOnFailure(out, [&]() -> Result<void> {
    appendDetails(out, record, depth);
    return {};
  });
}

Result<void> writeRecord(std::string& out, const errorStruct& record,
                         std::size_t depth) {
  return keepingOutOnFailure(out,
                             [&] { return appendError(out, record, depth); });
}

Result<void> writeSlot(std::string& out, const Slot& slot, std::size_t depth) {
  return keepingOutOnFailure(out, [&] { return appendSlot(out, slot, depth); });
}

Result<void> writeRecord(std::string& out, const resultStruct& record,
                         std::size_t depth) {
  return keepingOutOnFailure(out, [&]() -> Result<void> {
    out.push_back('{');
    startMember(out, "data", true, depth);
    Result<void> written =
        writeList(out, record.data, depth + 1,
                  [&](const Slot& slot, std::size_t itemDepth) {
                    return appendSlot(out, slot, itemDepth);
                  });
    if (!written) return written;
    closeObject(out, depth);
    return {};
  });
}

}  // namespace jsonbatch::job
