#include "job/job_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

#include "base/ascii.h"
#include "base/json_kind.h"
#include "job/stdio_file.h"
#include "json/reader.h"
#include "platform/paths.h"
#include "platform/platform.h"

namespace jsonbatch::job {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFunction = "openJSON";

// ---------------------------------------------------------------------------
// Reading the file

// The job file `fullPath` in the job folder as the walk to it ended: a
// folder that could not be reached fails the open, in the system's words
// for why.
Result<StdioFile> openForReading(
    const platform::Walked<platform::Folder>& jobFolder,
    const fs::path& fullPath) {
  if (!jobFolder) return unreachedFailure(fullPath, jobFolder.error());
  return jobFolder->openFile(fullPath.filename(), platform::FileUse::kRead);
}

// The whole file, however large.
Result<std::string> readAll(std::FILE* file, const fs::path& path) {
  std::string text;
  try {
    // The size is only a hint for one allocation up front: the file may
    // change while it is read, so reading goes on to the end regardless.
    if (std::optional<std::uintmax_t> size = platform::regularFileSize(file)) {
      text.reserve(static_cast<std::size_t>(*size));
    }
    std::array<char, 65536> chunk;
    for (;;) {
      errno = 0;
      const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), file);
      if (got < chunk.size() && std::ferror(file)) {
        return fileFailure("read", path, errno);
      }
      text.append(chunk.data(), got);
      if (got < chunk.size()) break;
    }
  } catch (const std::bad_alloc&) {
    return fail(fmt::format("read {}: out of memory", path.string()));
  } catch (const std::length_error&) {
    return fail(fmt::format("read {}: out of memory", path.string()));
  }
  return Result<std::string>(boost::system::in_place_value, std::move(text));
}

// ---------------------------------------------------------------------------
// Matching member names to fields

// Whether `name` is `field` (ASCII) ignoring letter case. Unicode's caseless
// matching folds two letters outside ASCII to ASCII ones: U+017F (long s) to
// s and U+212A (Kelvin sign) to k.
bool sameIgnoringCase(std::string_view name, std::string_view field) {
  std::size_t at = 0;
  for (const char letter : field) {
    if (at == name.size()) return false;
    const char lower = ascii::toLower(letter);
    if (ascii::toLower(name[at]) == lower) {
      ++at;
    } else if (lower == 's' && name.substr(at, 2) == "\xC5\xBF") {
      at += 2;
    } else if (lower == 'k' && name.substr(at, 3) == "\xE2\x84\xAA") {
      at += 3;
    } else {
      return false;
    }
  }
  return at == name.size();
}

// ---------------------------------------------------------------------------
// Decoding the fields

std::string_view kindOf(const json::Value& value) {
  return kindName(value.kind());
}

// Decodes one member's value, which is not null, into its field; `name` is
// the field's member name, for failure texts.
struct Decoder {
  std::string_view name;

  Failure wrongKind(std::string_view expected, std::string_view found) const {
    return fail(
        fmt::format("\"{}\" must be {}, not {}", name, expected, found));
  }

  Result<void> operator()(json::Value& value, std::string& target) const {
    if (!value.is_string()) return wrongKind("a string", kindOf(value));
    const json::String& text = value.get_string();
    target.assign(text.data(), text.size());
    return {};
  }

  // The reader leaves integer literals of the job's members exact (see
  // readJsonRecord), which is what tells 10 from 10.0 and 1e2 here.
  Result<void> operator()(json::Value& value, std::int64_t& target) const {
    constexpr std::string_view expected = "a signed 64-bit integer";
    if (value.is_int64()) {
      target = value.get_int64();
      return {};
    }
    if (!value.is_number()) return wrongKind(expected, kindOf(value));
    const double number = value.to_number<double>();
    // A literal just below -2^63 reads as -2^63 itself; -2^63 written as an
    // integer would have come as one.
    const bool within = number > -0x1p63 && number < 0x1p63;
    return wrongKind(expected, within
                                   ? "a number with a fraction or an exponent"
                                   : "a number beyond its range");
  }

  Result<void> operator()(json::Value& value,
                          std::vector<std::string>& target) const {
    constexpr std::string_view expected = "a list of strings";
    if (!value.is_array()) return wrongKind(expected, kindOf(value));
    std::vector<std::string> texts;
    texts.reserve(value.get_array().size());
    for (const json::Value& element : value.get_array()) {
      if (element.is_null()) {
        texts.emplace_back();
      } else if (element.is_string()) {
        const json::String& text = element.get_string();
        texts.emplace_back(text.data(), text.size());
      } else {
        return wrongKind(expected,
                         fmt::format("a list holding {}", kindOf(element)));
      }
    }
    target = std::move(texts);
    return {};
  }

  Result<void> operator()(json::Value& value,
                          std::map<std::string, std::string>& target) const {
    constexpr std::string_view expected = "an object of strings";
    if (!value.is_object()) return wrongKind(expected, kindOf(value));
    std::map<std::string, std::string> texts;
    for (const auto& member : value.get_object()) {
      const json::Value& text = member.value();
      if (!text.is_null() && !text.is_string()) {
        return wrongKind(expected,
                         fmt::format("an object holding {}", kindOf(text)));
      }
      const std::string_view header = member.key();
      std::string& entry = texts[std::string(header)];
      if (text.is_string()) {
        entry.assign(text.get_string().data(), text.get_string().size());
      }
    }
    target = std::move(texts);
    return {};
  }

  // The request list can be very large: its nodes change owner, none is
  // copied. Both values use the default memory resource, which is what
  // makes the move assignment a transfer rather than a copy.
  Result<void> operator()(json::Value& value, json::Value& target) const {
    if (value.is_int64()) {
      // Exact for the integer field only; any other value is a double.
      target = static_cast<double>(value.get_int64());
    } else {
      target = std::move(value);
    }
    return {};
  }
};

using Target =
    std::variant<std::string jsonStruct::*, json::Value jsonStruct::*,
                 std::int64_t jsonStruct::*,
                 std::vector<std::string> jsonStruct::*,
                 std::map<std::string, std::string> jsonStruct::*>;

struct Field {
  std::string_view name;
  Target target;
};

const std::array<Field, 11> kFields = {{
    {"base_Url", &jsonStruct::BaseURL},
    {"url", &jsonStruct::Url},
    {"ssl", &jsonStruct::Ssl},
    {"origResp", &jsonStruct::OrigResp},
    {"login", &jsonStruct::Login},
    {"password", &jsonStruct::Password},
    {"method", &jsonStruct::Method},
    {"connPool", &jsonStruct::ConnPool},
    {"errlist", &jsonStruct::Errlist},
    {"headers", &jsonStruct::Headers},
    {"data", &jsonStruct::Data},
}};

constexpr std::size_t kNoField = kFields.size();

std::size_t fieldOf(std::string_view name) {
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (sameIgnoringCase(name, kFields[i].name)) return i;
  }
  return kNoField;
}

Result<jsonStruct> decodeJob(json::Value& top) {
  jsonStruct job;
  if (top.is_null()) return job;
  if (!top.is_object()) {
    return fail(fmt::format("the job must be an object, not {}", kindOf(top)));
  }
  json::Object& members = top.get_object();

  // The member each field takes: the one spelt exactly as the field,
  // otherwise the last one whose name matches it.
  struct Choice {
    const json::Value* value = nullptr;
    bool exact = false;
  };
  std::array<Choice, kFields.size()> chosen{};
  for (const auto& member : members) {
    const std::string_view name = member.key();
    const std::size_t field = fieldOf(name);
    if (field == kNoField) {
      job.unknownMembers.emplace_back(name);
      continue;
    }
    const bool exact = name == kFields[field].name;
    if (exact || !chosen[field].exact) chosen[field] = {&member.value(), exact};
  }

  // Every matching member is decoded, in the file's order, so that one of
  // the wrong kind fails even when another takes effect; those that do not
  // take effect go to a record thrown away.
  jsonStruct unused;
  for (auto& member : members) {
    const std::size_t field = fieldOf(member.key());
    json::Value& value = member.value();
    if (field == kNoField || value.is_null()) continue;
    jsonStruct& record = chosen[field].value == &value ? job : unused;
    const Decoder decode{kFields[field].name};
    Result<void> decoded =
        std::visit([&](auto pointer) { return decode(value, record.*pointer); },
                   kFields[field].target);
    if (!decoded) return decoded.error();
  }
  return job;
}

}  // namespace

Result<jsonStruct> openJSON(const fs::path& absPath, std::string_view path) {
  const fs::path fullPath = platform::joinClean(absPath, path);
  return openJSON(platform::openInBase(absPath, fullPath.parent_path(),
                                       platform::LastName::kFolderOrLink),
                  fullPath);
}

Result<jsonStruct> openJSON(const platform::Walked<platform::Folder>& jobFolder,
                            const fs::path& fullPath) {
  Result<StdioFile> jsonFile = openForReading(jobFolder, fullPath);
  if (!jsonFile) {
    return errWrap(jsonFile.error(), kFunction,
                   "jsonFile, err = openForReading(fullPath)\n The pass is: " +
                       fullPath.string());
  }
  Result<std::string> text = readAll(jsonFile->get(), fullPath);
  if (!text) {
    return errWrap(text.error(), kFunction,
                   "text, err = readAll(jsonFile, fullPath)");
  }
  Result<void> closed = closeFile(std::move(*jsonFile), fullPath);
  if (!closed) {
    return errWrap(closed.error(), kFunction, "err = jsonFile.Close()");
  }
  return decodeJobText(*text);
}

std::string maskPasswords(std::string_view text) {
  // Where the quoted text starting at `open` ends: at its closing quote, or
  // at the end of a text cut short.
  const auto endOfString = [&](std::size_t open) {
    std::size_t at = open + 1;
    while (at < text.size() && text[at] != '"') {
      at += text[at] == '\\' ? std::size_t{2} : std::size_t{1};
    }
    return std::min(at, text.size());
  };
  const auto skipSpace = [&](std::size_t at) {
    while (at < text.size() && std::string_view(" \t\r\n").find(text[at]) !=
                                   std::string_view::npos) {
      ++at;
    }
    return at;
  };
  std::string masked;
  std::size_t copied = 0;
  std::size_t open = text.find('"');
  while (open != std::string_view::npos) {
    const std::size_t close = endOfString(open);
    std::size_t next = close + 1;
    const std::string_view name = text.substr(open + 1, close - open - 1);
    const std::size_t colon = skipSpace(next);
    if (sameIgnoringCase(name, "password") && colon < text.size() &&
        text[colon] == ':') {
      const std::size_t value = skipSpace(colon + 1);
      if (value < text.size() && text[value] == '"') {
        const std::size_t valueEnd = endOfString(value);
        masked.append(text.substr(copied, value + 1 - copied));
        masked.append("***");
        copied = valueEnd;
        next = valueEnd + 1;
      }
    }
    open = next < text.size() ? text.find('"', next) : std::string_view::npos;
  }
  masked.append(text.substr(copied));
  return masked;
}

Result<jsonStruct> decodeJobText(std::string_view text) {
  try {
    json::ReadFault fault = json::ReadFault::notJson;
    Result<json::Value> top = json::readJsonRecord(text, fault);
    if (!top && fault == json::ReadFault::notJson) {
      return fail("invalid JSON string: " + maskPasswords(text));
    }
    if (!top) {
      return errWrap(top.error(), kFunction,
                     "top, err = json::readJsonRecord(text, fault)");
    }
    Result<jsonStruct> job = decodeJob(*top);
    if (!job)
      return errWrap(job.error(), kFunction, "job, err = decodeJob(top)");
    return job;
  } catch (const std::bad_alloc&) {
    return errWrap(fail("out of memory while decoding the job"), kFunction,
                   "job, err = decodeJob(top)");
  }
}

std::string_view prefHTTP(const json::Value& ssl) {
  const bool plain = (ssl.is_bool() && !ssl.get_bool()) ||
                     (ssl.is_string() && ssl.get_string() == "false");
  return plain ? "http://" : "https://";
}

bool isOrigResp(const json::Value& origResp) {
  return (origResp.is_bool() && origResp.get_bool()) ||
         (origResp.is_string() && origResp.get_string() == "true");
}

bool holdsRequests(const json::Value& data) {
  return data.is_array() || data.is_object() || data.is_string();
}

Result<std::vector<json::Value>> requestList(json::Value data) {
  if (!holdsRequests(data)) return fail("Cannot read request from JSON ");
  std::vector<json::Value> requests;
  try {
    switch (data.kind()) {
      case boost::json::kind::array: {
        json::Array& list = data.get_array();
        requests.reserve(list.size());
        for (json::Value& request : list) {
          requests.push_back(std::move(request));
        }
        break;
      }
      case boost::json::kind::object:
        requests.push_back(std::move(data));
        break;
      case boost::json::kind::string:
        if (data.get_string() == "{}") requests.emplace_back(json::Object());
        break;
      default:  // held no requests: refused above
        break;
    }
  } catch (const std::bad_alloc&) {
    return fail("out of memory while taking the requests");
  }
  return requests;
}

}  // namespace jsonbatch::job
