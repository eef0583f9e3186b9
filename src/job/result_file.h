#pragma once

// Writing a job's "result.json": once per run, whole, and in place of the
// one before at once, never in part.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "job/records.h"
#include "job/stdio_file.h"
#include "platform/files.h"

namespace jsonbatch::job {

inline constexpr std::string_view resultFileName = "result.json";
// Where the new result is written before it takes result.json's place.
inline constexpr std::string_view newResultFileName = "result.json.new";

// "result.json" in a job folder, the text handed over in pieces: a large
// result goes out without ever being joined into one string. It is written
// to a new file beside the old one, flushed to the disk, and renamed over
// it, so that a crash, a full disk or a failing write at any moment leaves
// the old result.json or the new one, whole. The new file's mode is what
// creating it with 0777 gives under the process's umask; a hard link at
// result.json keeps the old text, since its name is replaced, not written
// through. A link, a folder, or anything but a regular file at
// result.json fails open(), without blocking, and stays as it was.
class ResultFile {
 public:
  // The file in the job folder as it was opened: renaming or replacing the
  // folder's name since does not move the file elsewhere. `jobFolder` must
  // outlive the ResultFile.
  static Result<ResultFile> open(const platform::Folder& jobFolder);
  ResultFile(ResultFile&& other) noexcept;
  ResultFile& operator=(ResultFile&&) = delete;
  ResultFile(const ResultFile&) = delete;
  ResultFile& operator=(const ResultFile&) = delete;
  // A result not put in place is removed, the old one left as it was.
  ~ResultFile();

  Result<void> write(std::string_view piece);
  // Puts what was written in place of result.json.
  Result<void> commit();

 private:
  ResultFile(const platform::Folder& folder, StdioFile file)
      : folder_(&folder), file_(std::move(file)) {}
  std::filesystem::path newPath() const;

  const platform::Folder* folder_;
  StdioFile file_;
  bool pending_ = true;  // the new file is there and not yet in place
};

}  // namespace jsonbatch::job
