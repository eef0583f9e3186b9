#include "job/result_file.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/platform.h"

namespace jsonbatch::job {

Result<ResultFile> ResultFile::open(const platform::Folder& jobFolder) {
  // Written in place: whoever watches the file sees the same file, and
  // truncation leaves nothing of an older, longer result.
  Result<StdioFile> file =
      jobFolder.openFile(resultFileName, platform::FileUse::kWriteInPlace);
  if (!file) return file.error();
  return ResultFile(jobFolder.path() / resultFileName, std::move(*file));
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
  // Through the open file: its name may lead elsewhere by now.
  Result<void> allowed = platform::allowEveryone(file_.get(), path_);
  Result<void> closed = closeFile(std::move(file_), path_);
  if (!closed) return closed;
  return allowed;
}

}  // namespace jsonbatch::job
