#pragma once

// Writing a job's "result.json": once per run, whole, in place.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "job/records.h"
#include "job/stdio_file.h"
#include "platform/platform.h"

namespace jsonbatch::job {

inline constexpr std::string_view resultFileName = "result.json";

// Writes the text to "result.json" in the job folder, in place, with mode
// 0777 where the platform has mode bits. A link at the file's own name is
// never written through: that fails, and the link stays as it was.
Result<void> writeResultFile(const std::filesystem::path& jobFolder,
                             std::string_view text);

// "result.json" written as writeResultFile writes it, with the text handed
// over in pieces: a large result goes out without ever being joined into one
// string. open() truncates the file; close() completes it, and a file not
// closed holds only what was written so far.
class ResultFile {
 public:
  // The file in the job folder as it was opened: renaming or replacing the
  // folder's name since does not move the file elsewhere.
  static Result<ResultFile> open(const platform::Folder& jobFolder);
  Result<void> write(std::string_view piece);
  Result<void> close();

 private:
  ResultFile(std::filesystem::path path, StdioFile file)
      : path_(std::move(path)), file_(std::move(file)) {}
  std::filesystem::path path_;
  StdioFile file_;
};

}  // namespace jsonbatch::job
