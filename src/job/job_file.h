#pragma once

// The job file "data.json": written by the job's caller into the job
// folder, only ever read here.
//
// Member names match fields without regard to letter case (Unicode's
// caseless matching, so "ſsl" fills Ssl too); when several members match one
// field, the one spelt exactly as the field wins, otherwise the last. Every
// member that matches a field must have the field's kind, the losers
// included. Members that match no field are ignored; null leaves the default.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "job/job_digest.h"
#include "json/value.h"
#include "platform/files.h"

namespace jsonbatch::job {

inline constexpr std::string_view jobFileName = "data.json";

// The job file as its caller wrote it; fields in the order of the file's
// members.
struct jsonStruct {
  std::string BaseURL;        // "base_Url"
  std::string Url;            // "url"
  json::Value Ssl;            // "ssl", any kind; null when absent
  json::Value OrigResp;       // "origResp", any kind; null when absent
  std::string Login;          // "login"
  std::string Password;       // "password"
  std::string Method;         // "method", as written
  std::int64_t ConnPool = 0;  // "connPool"
  // "errlist"; a null entry is kept as "" (never matches)
  std::vector<std::string> Errlist;
  // "headers"; a null value is ""
  std::map<std::string, std::string> Headers;
  json::Value Data;  // "data"; null when absent
  // How fast to send, beyond the halving on activating errors:
  double MaxRate = 0;     // "maxRate", requests a second; 0 when absent
  bool Adaptive = false;  // "adaptive"
  std::optional<std::int64_t> MaxTries;  // "maxTries", at least 1
  std::optional<double> MaxWait;         // "maxWait", seconds, at least 0
  // The names of the members that matched no field, in the file's order:
  // ignored, but a person who misspelt one wants to know.
  std::vector<std::string> unknownMembers;
  // What tells this file's bytes from another's, for the run's journal.
  JobDigest digest;
};

// Reads absPath/path (joined and cleaned) and decodes it. Failures:
// - the file layer's text when the file cannot be opened, read or closed,
//   wrapped with "openJSON" and the failing statement; the open's context
//   takes a second line, " The pass is: " and the full path;
// - "invalid JSON string: " and the whole text, its passwords, header
//   values and the user information of its address masked, unwrapped, when
//   the text is not exactly one JSON value; a text past 64 KB in part, its
//   start and where it is wrong (job/password_mask.h);
// - the reason when valid JSON does not decode into the record (a wrong
//   kind, a number beyond the range of a double), wrapped with "openJSON".
// A top-level null gives a record at its defaults. The folder holding the
// file is reached from the base folder one name at a time, with no link on
// the way; the folder itself, and the file, may be links.
Result<jsonStruct> openJSON(const std::filesystem::path& absPath,
                            std::string_view path);

// The same for the file `fullPath` in the job folder that a walk reached,
// or failed to reach: the run reads the job and writes its result through
// the one folder it opened.
Result<jsonStruct> openJSON(const platform::Walked<platform::Folder>& jobFolder,
                            const std::filesystem::path& fullPath);

// The decoding alone, with openJSON's failures for a text as read from the
// file.
Result<jsonStruct> decodeJobText(std::string_view text);

// "http://" for false or "false", else "https://".
std::string_view prefHTTP(const json::Value& ssl);

// On for true or "true" only.
bool isOrigResp(const json::Value& origResp);

// Whether "data" holds a request list at all: a list, an object or a text
// does; a missing, null, boolean or number "data" does not.
bool holdsRequests(const json::Value& data);

// The request list from "data", its elements moved, never copied: a list
// gives its elements, an object itself, the text "{}" one empty object and
// any other text none. Fails with "Cannot read request from JSON " when
// !holdsRequests(data), and when memory runs out.
Result<std::vector<json::Value>> requestList(json::Value data);

}  // namespace jsonbatch::job
