#include "job/job_file.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <new>
#include <system_error>
#include <utility>
#include <variant>

#include "json/reader.h"
#include "log/error_log.h"
#include "platform/platform.h"

namespace jsonbatch::job {
namespace {

constexpr int maxConnPool = 100000;

char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

char asciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Files

std::string systemReason(int error) {
  std::string reason =
      std::error_code(error, std::generic_category()).message();
  for (char& c : reason) c = asciiLower(c);
  return reason;
}

Failure fileFailure(std::string_view step, const std::filesystem::path& path,
                    int error) {
  return fail(
      fmt::format("{} {}: {}", step, path.string(), systemReason(error)));
}

struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, CloseFile>;

// A failing close can mean lost data, so the way out that succeeded closes
// here and reports it; the deleter covers only the ways out that failed.
Result<void> closeFile(File file, const std::filesystem::path& path) {
  if (std::fclose(file.release()) != 0) {
    return fileFailure("close", path, errno);
  }
  return {};
}

Result<std::string> readWholeFile(const std::filesystem::path& path) {
  errno = 0;
  File file(platform::openFileStream(path, "rb"));
  if (!file) return fileFailure("open", path, errno);

  std::string text;
  // The size is only a hint for one allocation up front: the file may
  // change while it is read, so reading goes on to the end regardless.
  std::error_code sizeError;
  const std::uintmax_t size = std::filesystem::file_size(path, sizeError);
  try {
    if (!sizeError) text.reserve(static_cast<std::size_t>(size));
    std::array<char, 65536> chunk;
    for (;;) {
      const std::size_t got =
          std::fread(chunk.data(), 1, chunk.size(), file.get());
      if (got < chunk.size() && std::ferror(file.get())) {
        return fileFailure("read", path, errno);
      }
      text.append(chunk.data(), got);
      if (got < chunk.size()) break;
    }
  } catch (const std::bad_alloc&) {
    return fail(fmt::format("read {}: out of memory", path.string()));
  }
  Result<void> closed = closeFile(std::move(file), path);
  if (!closed) return closed.error();
  return Result<std::string>(boost::system::in_place_value, std::move(text));
}

// ---------------------------------------------------------------------------
// Decoding

std::string_view kindOf(const json::Value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "a boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "a number";
    case boost::json::kind::string:
      return "a string";
    case boost::json::kind::array:
      return "a list";
    case boost::json::kind::object:
      return "an object";
  }
  return "an unknown value";
}

struct Decoder {
  const std::filesystem::path& path;
  std::string_view field;

  Failure wrongKind(std::string_view expected, std::string_view found) const {
    return fail(fmt::format("decode {}: \"{}\" must be {}, not {}",
                            path.string(), field, expected, found));
  }

  Result<void> operator()(json::Value& value, std::string& target) const {
    if (!value.is_string()) return wrongKind("a string", kindOf(value));
    const json::String& text = value.get_string();
    target.assign(text.data(), text.size());
    return {};
  }

  Result<void> operator()(json::Value& value, bool& target) const {
    if (!value.is_bool()) return wrongKind("a boolean", kindOf(value));
    target = value.get_bool();
    return {};
  }

  Result<void> operator()(json::Value& value, double& target) const {
    if (!value.is_number()) return wrongKind("a number", kindOf(value));
    target = value.to_number<double>();
    return {};
  }

  Result<void> operator()(json::Value& value,
                          std::vector<transport::HttpHeader>& target) const {
    constexpr std::string_view expected = "an object of strings";
    if (!value.is_object()) return wrongKind(expected, kindOf(value));
    std::vector<transport::HttpHeader> headers;
    headers.reserve(value.get_object().size());
    for (const auto& member : value.get_object()) {
      const json::Value& header = member.value();
      if (!header.is_string()) {
        return wrongKind(expected,
                         fmt::format("an object holding {}", kindOf(header)));
      }
      const std::string_view name = member.key();
      const json::String& text = header.get_string();
      headers.push_back(
          {std::string(name), std::string(text.data(), text.size())});
    }
    target = std::move(headers);
    return {};
  }

  Result<void> operator()(json::Value& value,
                          std::vector<std::string>& target) const {
    constexpr std::string_view expected = "a list of strings";
    if (!value.is_array()) return wrongKind(expected, kindOf(value));
    std::vector<std::string> strings;
    strings.reserve(value.get_array().size());
    for (const json::Value& element : value.get_array()) {
      if (!element.is_string()) {
        return wrongKind(expected,
                         fmt::format("a list holding {}", kindOf(element)));
      }
      const json::String& text = element.get_string();
      strings.emplace_back(text.data(), text.size());
    }
    target = std::move(strings);
    return {};
  }

  // The request list can be very large: its nodes change owner, none is
  // copied. Both values use the default memory resource, which is what
  // makes the move assignment a transfer rather than a copy.
  Result<void> operator()(json::Value& value, json::Value& target) const {
    target = std::move(value);
    return {};
  }
};

using Target = std::variant<
    std::string jsonStruct::*, bool jsonStruct::*, double jsonStruct::*,
    std::vector<transport::HttpHeader> jsonStruct::*,
    std::vector<std::string> jsonStruct::*, json::Value jsonStruct::*>;

struct Field {
  std::string_view name;
  Target target;
};

const std::array<Field, 11> kFields = {{
    {"url", &jsonStruct::url},
    {"method", &jsonStruct::method},
    {"ssl", &jsonStruct::ssl},
    {"headers", &jsonStruct::headers},
    {"login", &jsonStruct::login},
    {"password", &jsonStruct::password},
    {"basicAuth", &jsonStruct::basicAuth},
    {"connPool", &jsonStruct::connPool},
    {"origResp", &jsonStruct::origResp},
    {"errlist", &jsonStruct::errlist},
    {"data", &jsonStruct::data},
}};

Result<jsonStruct> decodeJob(json::Value& top,
                             const std::filesystem::path& path) {
  if (!top.is_object()) {
    return fail(fmt::format("decode {}: the job must be an object, not {}",
                            path.string(), kindOf(top)));
  }

  // The member each field takes: the one spelt exactly as the field,
  // otherwise the last one whose name matches it in any letter case.
  struct Choice {
    json::Value* value = nullptr;
    bool exact = false;
  };
  std::array<Choice, kFields.size()> chosen{};
  for (auto& member : top.get_object()) {
    const std::string_view name = member.key();
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (!equalIgnoringAsciiCase(name, kFields[i].name)) continue;
      const bool exact = name == kFields[i].name;
      if (exact || !chosen[i].exact) chosen[i] = {&member.value(), exact};
    }
  }

  jsonStruct job;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    json::Value* value = chosen[i].value;
    if (value == nullptr || value->is_null()) continue;
    const Decoder decode{path, kFields[i].name};
    Result<void> decoded =
        std::visit([&](auto member) { return decode(*value, job.*member); },
                   kFields[i].target);
    if (!decoded) return decoded.error();
  }
  return job;
}

}  // namespace

Result<jsonStruct> openJSON(const std::filesystem::path& jobFile) {
  Result<json::Value> top;
  {
    Result<std::string> text = readWholeFile(jobFile);
    if (!text) return text.error();
    top = json::readJson(*text);
    // The text is released here, before decoding, so that a large file is
    // not held twice over while the fields are taken.
  }
  if (!top) return fail("invalid JSON string: " + top.error().text);
  return decodeJob(*top, jobFile);
}

Result<jsonStruct> decodeJobText(std::string_view text,
                                 const std::filesystem::path& jobFile) {
  Result<json::Value> top = json::readJson(text);
  if (!top) return fail("invalid JSON string: " + top.error().text);
  return decodeJob(*top, jobFile);
}

Result<JobSettings> jobSettings(jsonStruct job) {
  if (job.connPool < 0) {
    return fail(fmt::format("connPool must not be negative: {}", job.connPool));
  }

  JobSettings settings;
  if (job.url.find("://") == std::string::npos) {
    settings.url = (job.ssl ? "https://" : "http://") + job.url;
  } else {
    settings.url = std::move(job.url);
  }
  settings.method = std::move(job.method);
  for (char& c : settings.method) c = asciiUpper(c);
  settings.headers = std::move(job.headers);
  settings.login = std::move(job.login);
  settings.password = std::move(job.password);
  settings.basicAuth = job.basicAuth;
  // Compared before converting, so that a huge count cannot overflow int.
  const double pool = std::trunc(job.connPool);
  if (pool > maxConnPool) {
    settings.connPool = maxConnPool;
  } else if (pool == 0) {
    settings.connPool = defaultConnPool;
  } else {
    settings.connPool = static_cast<int>(pool);
  }
  settings.origResp = job.origResp;
  settings.errlist = std::move(job.errlist);

  if (job.data.is_array()) {
    json::Array& list = job.data.get_array();
    settings.requests.reserve(list.size());
    for (json::Value& request : list) {
      settings.requests.push_back(std::move(request));
    }
  } else if (job.data.is_object()) {
    settings.requests.push_back(std::move(job.data));
  } else {
    return fail(
        "Cannot read request from JSON \n func: callTessvan desc: requests, "
        "err = requestList(job.Data)");
  }
  return settings;
}

Result<std::string> resultText(const resultStruct& result, bool origResp) {
  std::string text;
  Result<void> written;
  if (!origResp) {
    written = writeRecord(text, result, 0);
  } else if (result.data.empty()) {
    text = "null";
  } else {
    written = writeSlot(text, result.data.front(), 0);
  }
  if (!written) return written.error();
  return Result<std::string>(boost::system::in_place_value, std::move(text));
}

Result<void> writeResultFile(const std::filesystem::path& jobFolder,
                             std::string_view text) {
  Result<ResultFile> file = ResultFile::open(jobFolder);
  if (!file) return file.error();
  Result<void> written = file->write(text);
  if (!written) return written;
  return file->close();
}

Result<ResultFile> ResultFile::open(const std::filesystem::path& jobFolder) {
  std::filesystem::path path = jobFolder / resultFileName;
  errno = 0;
  // Written in place: whoever watches the file sees the same file, and
  // truncation leaves nothing of an older, longer result.
  std::FILE* file = platform::openFileStream(path, "wb");
  if (file == nullptr) return fileFailure("open", path, errno);
  return ResultFile(std::move(path), file);
}

Result<void> ResultFile::write(std::string_view piece) {
  if (!file_) return fail(fmt::format("write {}: closed", path_.string()));
  // An empty piece may come with no buffer at all, which fwrite must not see.
  if (piece.empty()) return {};
  errno = 0;
  if (std::fwrite(piece.data(), 1, piece.size(), file_.get()) != piece.size()) {
    return fileFailure("write", path_, errno);
  }
  return {};
}

Result<void> ResultFile::close() {
  if (!file_) return fail(fmt::format("close {}: closed", path_.string()));
  Result<void> closed = closeFile(File(file_.release()), path_);
  if (!closed) return closed;
  return platform::allowEveryone(path_);
}

}  // namespace jsonbatch::job
