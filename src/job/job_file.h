#pragma once

// Reading a job's "data.json" and the settings a run takes from it.
//
// Member names match the fields below without regard to letter case; when
// several members match one field, the one spelt exactly as the field wins.
// Members no field matches are ignored.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "job/records.h"
#include "json/value.h"
#include "log/failure.h"
#include "transport/http_types.h"

namespace jsonbatch::job {

inline constexpr std::string_view jobFileName = "data.json";
inline constexpr std::string_view resultFileName = "result.json";

// The job file as written by its caller.
struct jsonStruct {
  std::string url;     // the service address; see JobSettings::url
  std::string method;  // "GET" or "POST", any letter case
  bool ssl = false;    // https when the address names no scheme
  std::vector<transport::HttpHeader> headers;  // from an object of strings
  std::string login;
  std::string password;
  bool basicAuth = false;  // send login and password as Basic credentials
  double connPool = 0;     // concurrency limit; 0 means the default
  bool origResp = false;   // write the first answer alone, as received
  std::vector<std::string> errlist;  // the activating errors
  json::Value data;                  // the request list, as given
};

// What a run works from.
struct JobSettings {
  std::string url;     // with the scheme settled by "ssl"
  std::string method;  // upper-cased
  std::vector<transport::HttpHeader> headers;
  std::string login;
  std::string password;
  bool basicAuth = false;
  int connPool = 50;
  bool origResp = false;
  std::vector<std::string> errlist;
  std::vector<json::Value> requests;  // one element per request
};

inline constexpr int defaultConnPool = 50;

// Reads and decodes the job file. Failure texts name the file, as
// `open PATH: reason`, `read PATH: reason`, `close PATH: reason`,
// "invalid JSON string: " + the decoder's reason, or the field whose value
// has the wrong kind.
Result<jsonStruct> openJSON(const std::filesystem::path& jobFile);

// Decodes a job file's text as openJSON does once it has read it; `jobFile`
// only names the file in failure texts.
Result<jsonStruct> decodeJobText(std::string_view text,
                                 const std::filesystem::path& jobFile);

// Derives the run's settings; fails when "data" gives no request list
// ("Cannot read request from JSON \n func: callTessvan desc: ...") or
// connPool is negative.
Result<JobSettings> jobSettings(jsonStruct job);

// Writes the text to "result.json" in the job folder, in place, with mode
// 0777 where the platform has mode bits.
Result<void> writeResultFile(const std::filesystem::path& jobFolder,
                             std::string_view text);

// "result.json" written as writeResultFile writes it, with the text handed
// over in pieces: a large result goes out without ever being joined into one
// string. open() truncates the file; close() completes it, and a file not
// closed holds only what was written so far.
class ResultFile {
 public:
  static Result<ResultFile> open(const std::filesystem::path& jobFolder);
  Result<void> write(std::string_view piece);
  Result<void> close();

 private:
  struct CloseFile {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  ResultFile(std::filesystem::path path, std::FILE* file)
      : path_(std::move(path)), file_(file) {}
  std::filesystem::path path_;
  std::unique_ptr<std::FILE, CloseFile> file_;
};

}  // namespace jsonbatch::job
