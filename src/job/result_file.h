#pragma once

// Writing a job's "result.json": once per run, whole, in place.

#include <filesystem>
#include <string>
#include <string_view>

#include "job/records.h"
#include "job/stdio_file.h"
#include "log/failure.h"

namespace jsonbatch::job {

inline constexpr std::string_view resultFileName = "result.json";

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
  ResultFile(std::filesystem::path path, std::FILE* file)
      : path_(std::move(path)), file_(file) {}
  std::filesystem::path path_;
  StdioFile file_;
};

}  // namespace jsonbatch::job
