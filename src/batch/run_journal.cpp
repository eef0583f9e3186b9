#include "batch/run_journal.h"

#include <fmt/format.h>

#include <utility>

#include "json/reader.h"

namespace jsonbatch::batch {

namespace {

// A journal of another data.json goes to the first of these names that is
// free: kept, for whoever wants what it holds, and out of the way.
constexpr int kMostSetAside = 1000;

std::string setAsideName(int n) {
  return fmt::format("{}.old-{}", job::journalFileName, n);
}

// The reason of an error record's compact text, for the summary's count.
std::string reasonOf(std::string_view record) {
  Result<json::Value> value = json::readJson(record);
  if (!value || !value->is_object()) return {};
  const json::Value* error = value->get_object().if_contains("error");
  if (error == nullptr || !error->is_object()) return {};
  const json::Value* reason = error->get_object().if_contains("reason");
  if (reason == nullptr || !reason->is_string()) return {};
  return std::string(reason->get_string());
}

Failure cannotKeep(const Failure& failure) {
  return errWrap(failure, "callTessvan",
                 "journal, err = RunJournal::take(jobFolder, uuid, digest)");
}

}  // namespace

Result<std::unique_ptr<RunJournal>> RunJournal::take(
    const platform::Folder& jobFolder, const std::string& uuid,
    const job::JobDigest& digest, log::ErrorLog& log) {
  const std::filesystem::path path = jobFolder.path() / job::journalFileName;
  auto opened = platform::LockedFile::open(jobFolder, job::journalFileName,
                                           platform::LockedOpen::create);
  if (!opened) {
    if (opened.error().kind == platform::LockFailure::Kind::busy) {
      return fail(fmt::format("job \"{}\" is already running", uuid));
    }
    return cannotKeep(opened.error().failure);
  }
  Result<std::string> text = opened->readAll();
  if (!text) return cannotKeep(text.error());
  job::JournalContents contents = job::readJournal(*text, digest);
  if (!contents.sameJob && !text->empty()) {
    // Another job's, or no journal at all: kept under another name, and a
    // new one begun.
    std::optional<std::string> aside;
    for (int n = 1; n <= kMostSetAside && !aside; ++n) {
      Result<platform::EntryKind> standing = jobFolder.kindOf(setAsideName(n));
      if (standing && *standing == platform::EntryKind::missing) {
        aside = setAsideName(n);
      }
    }
    if (!aside) {
      return cannotKeep(
          fail(fmt::format("rename {}: every name up to {} is taken",
                           path.string(), setAsideName(kMostSetAside))));
    }
    if (Result<void> renamed = opened->renameTo(jobFolder, *aside); !renamed) {
      return cannotKeep(renamed.error());
    }
    log::loggErrorMessage(
        log, fmt::format("{} is not a journal of this data.json: set aside "
                         "as {}, and the run starts afresh",
                         path.string(), *aside));
    // The lock stays on the file set aside until the new one is locked.
    auto fresh = platform::LockedFile::open(jobFolder, job::journalFileName,
                                            platform::LockedOpen::create);
    if (!fresh) {
      if (fresh.error().kind == platform::LockFailure::Kind::busy) {
        return fail(fmt::format("job \"{}\" is already running", uuid));
      }
      return cannotKeep(fresh.error().failure);
    }
    *opened = std::move(*fresh);
    text->clear();
    contents = job::JournalContents{};
  }
  if (!contents.sameJob) {
    // A journal begins with the name of its job, on the disk before any
    // hand-over is noted after it.
    if (Result<void> cut = opened->truncate(0); !cut)
      return cannotKeep(cut.error());
    if (Result<void> begun = opened->append(job::journalStart(digest));
        !begun) {
      return cannotKeep(begun.error());
    }
    if (Result<void> flushed = opened->flushToDisk(); !flushed) {
      return cannotKeep(flushed.error());
    }
  } else if (contents.wholeSize < text->size()) {
    // A block cut short by the crash, or damaged: what follows it cannot
    // be trusted, and new blocks go after the last whole one.
    if (Result<void> cut = opened->truncate(contents.wholeSize); !cut) {
      return cannotKeep(cut.error());
    }
  }
  std::unique_ptr<RunJournal> journal(
      new RunJournal(std::move(*opened), path, std::move(*text),
                     std::move(contents), jobFolder));
  journal->writer_ =
      std::make_unique<job::JournalWriter>(journal->file_, journal->path_);
  return journal;
}

RunJournal::RunJournal(platform::LockedFile file, std::filesystem::path path,
                       std::string text, job::JournalContents contents,
                       const platform::Folder& jobFolder)
    : file_(std::move(file)),
      path_(std::move(path)),
      text_(std::move(text)),
      contents_(std::move(contents)),
      jobFolder_(jobFolder) {}

std::vector<RunJournal::Sent> RunJournal::replay(ResultSlots& slots,
                                                 std::size_t elements,
                                                 CarriedOver& carried) {
  std::vector<Sent> sent(elements, Sent::no);
  for (const job::JournalEntry& entry : contents_.entries) {
    // Only a journal of this very data.json is read, so an element out of
    // range is a damaged entry that its checksum did not catch: passed
    // over.
    if (entry.index >= elements) continue;
    const auto k = static_cast<std::size_t>(entry.index);
    switch (entry.mark) {
      case job::JournalMark::handedOver:
        for (std::uint64_t i = 0; i < entry.count && k + i < elements; ++i) {
          sent[k + static_cast<std::size_t>(i)] = Sent::handedOver;
        }
        break;
      case job::JournalMark::refused:
        sent[k] = Sent::refused;
        break;
      case job::JournalMark::answer:
      case job::JournalMark::filled:
        if (!slots.isFilled(k)) {
          slots.fill(
              k, entry.text.empty() ? std::string_view("null") : entry.text);
          ++carried.taken;
        }
        break;
      case job::JournalMark::record:
        if (!slots.isFilled(k)) {
          slots.fillRecord(k, entry.text, reasonOf(entry.text));
          ++carried.taken;
        }
        break;
    }
  }
  return sent;
}

void RunJournal::endWriting() { writer_.reset(); }

void RunJournal::remove(log::ErrorLog& log) {
  writer_.reset();
  if (auto removed = jobFolder_.removeFile(job::journalFileName); !removed) {
    log::loggErrorMessage(log, errWrap(removed.error(), "callTessvan",
                                       "err = journal.remove(jobFolder)")
                                   .text);
  }
}

}  // namespace jsonbatch::batch
