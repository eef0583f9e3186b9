#include "job/job_file.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include "job/job_decode.h"
#include "job/password_mask.h"
#include "job/stdio_file.h"
#include "json/reader.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace jsonbatch::job {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFunction = "openJSON";

// The job file `fullPath` in the job folder as the walk to it ended: a
// folder that could not be reached fails the open, in the system's words
// for why.
Result<StdioFile> openForReading(
    const platform::Walked<platform::Folder>& jobFolder,
    const fs::path& fullPath) {
  if (!jobFolder) return unreachedFailure(fullPath, jobFolder.error());
  return jobFolder->openFile(fullPath.filename(), platform::FileUse::read);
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
      // Cleared before each read so that the failure below cannot report an error left by an
      // earlier call.
      errno = 0;
      const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), file);
      // A short count means either the end of the file or an error, and only ferror tells them
      // apart.
      if (got < chunk.size() && std::ferror(file)) {
        return fileFailure("read", path, errno);
      }
      text.append(chunk.data(), got);
      // A file of exactly 65536 bytes fills the first chunk, so a second pass reads 0 bytes and
      // ends the loop here.
      if (got < chunk.size()) break;
    }
  } catch (const std::bad_alloc&) {
    return fail(fmt::format("read {}: out of memory", path.string()));
  } catch (const std::length_error&) {
    return fail(fmt::format("read {}: out of memory", path.string()));
  }
  return Result<std::string>(boost::system::in_place_value, std::move(text));
}

}  // namespace

Result<jsonStruct> openJSON(const fs::path& absPath, std::string_view path) {
  const fs::path fullPath = platform::joinClean(absPath, path);
  return openJSON(platform::openInBase(absPath, fullPath.parent_path(),
                                       platform::LastName::folderOrLink),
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
  // Closed before decoding, so a failed close is reported even when the text would not decode
  // either.
  Result<void> closed = closeFile(std::move(*jsonFile), fullPath);
  if (!closed) {
    return errWrap(closed.error(), kFunction, "err = jsonFile.Close()");
  }
  // Returned as it is: decodeJobText has already wrapped the failures that need it.
  return decodeJobText(*text);
}

Result<jsonStruct> decodeJobText(std::string_view text) {
  try {
    Result<json::Value, json::ReadFailure> top = json::readJsonRecord(text);
    if (!top && top.error().fault == json::ReadFault::notJson) {
      return fail(
          "invalid JSON string: " +
          shownJobText(text, top.error().offset, top.error().failure.text));
    }
    // The desc keeps the words error logs have always had for this
    // statement, which those who read the logs search for.
    if (!top) {
      return errWrap(top.error().failure, kFunction,
                     "top, err = json::readJsonRecord(text, fault)");
    }
    Result<jsonStruct> job = decodeJob(*top);
    if (!job)
      return errWrap(job.error(), kFunction, "job, err = decodeJob(top)");
    job->digest = digestOf(text);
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
  // Tells no list from an empty one: null fails here, while [] succeeds with no requests.
  if (!holdsRequests(data)) return fail("Cannot read request from JSON ");
  std::vector<json::Value> requests;
  try {
    switch (data.kind()) {
      case boost::json::kind::array: {
        json::Array& list = data.get_array();
        // The one allocation for the list; the moves below then never make the vector grow.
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
        // Compared byte for byte, so "{ }" or "" succeeds with an empty list.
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
