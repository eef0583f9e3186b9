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

// "result.json" in a job folder, written in place, with mode 0777 where the
// platform has mode bits, the text handed over in pieces: a large result
// goes out without ever being joined into one string. A link at the file's
// own name is never written through: open() fails, and the link stays as it
// was. open() truncates the file; close() completes it, and a file not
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
