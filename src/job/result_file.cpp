#include "job/result_file.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/files.h"

namespace jsonbatch::job {

Result<ResultFile> ResultFile::open(const platform::Folder& jobFolder) {
  const std::filesystem::path path = jobFolder.path() / resultFileName;
  // The words are those an open of result.json itself would give, as the
  // log has always had them; what stands there is only looked at, never
  // opened, so a FIFO cannot block the run.
  Result<platform::EntryKind> standing = jobFolder.kindOf(resultFileName);
  if (!standing) return standing.error();
  switch (*standing) {
    case platform::EntryKind::missing:
    case platform::EntryKind::regularFile:
      break;
    case platform::EntryKind::folder:
      return fail(fmt::format("open {}: is a directory", path.string()));
    case platform::EntryKind::link:
      return fail(fmt::format("open {}: too many levels of symbolic links",
                              path.string()));
    case platform::EntryKind::other:
      return fail(fmt::format("open {}: not a regular file", path.string()));
  }
  Result<StdioFile> file = jobFolder.createFile(newResultFileName);
  if (!file) return file.error();
  return ResultFile(jobFolder, std::move(*file));
}

ResultFile::ResultFile(ResultFile&& other) noexcept
    : folder_(other.folder_),
      file_(std::move(other.file_)),
      pending_(std::exchange(other.pending_, false)) {}

ResultFile::~ResultFile() {
  if (!pending_) return;
  file_.reset();
  // Nothing to report to: the failure that left it is reported already.
  (void)folder_->removeFile(newResultFileName);
}

std::filesystem::path ResultFile::newPath() const {
  return folder_->path() / newResultFileName;
}

Result<void> ResultFile::write(std::string_view piece) {
  if (!file_) return fail(fmt::format("write {}: closed", newPath().string()));
  // An empty piece may come with no buffer at all, which fwrite must not see.
  if (piece.empty()) return {};
  errno = 0;
  if (std::fwrite(piece.data(), 1, piece.size(), file_.get()) != piece.size()) {
    return fileFailure("write", newPath(), errno);
  }
  return {};
}

Result<void> ResultFile::commit() {
  if (!file_) return fail(fmt::format("close {}: closed", newPath().string()));
  // On the disk before its name is: a crash after the rename then finds
  // the new text, not an empty file.
  if (Result<void> flushed = platform::flushToDisk(file_.get(), newPath());
      !flushed) {
    return flushed;
  }
  if (Result<void> closed = closeFile(std::move(file_), newPath()); !closed) {
    return closed;
  }
  if (Result<void> replaced =
          folder_->replace(newResultFileName, resultFileName);
      !replaced) {
    return replaced;
  }
  pending_ = false;
  // The new result is in place for every reader from here on; its name on
  // the disk as well, before the journal goes, is what a power loss would
  // otherwise take. Should that fail the run still wrote its result, and
  // keeping the journal costs nothing: it is the caller's to decide.
  return folder_->flushEntries();
}

}  // namespace jsonbatch::job
