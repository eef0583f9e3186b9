#pragma once

// The journal of a run (job/journal.h) from the run's side: taken at the
// start, under a lock that makes a second run of the same job fail rather
// than send everything again; read to carry on where a run that died
// stopped; written as the run goes; removed when the run ends with
// result.json written and every element done.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/failure.h"
#include "batch/result_slots.h"
#include "job/journal.h"
#include "json/value.h"
#include "log/error_log.h"
#include "platform/files.h"

namespace jsonbatch::batch {

// What a journal gave a run.
struct CarriedOver {
  std::size_t taken = 0;  // slots filled from it
  // Handed over with nothing stored: sent again, or recorded as given up
  // in flight (a POST, which the service may have acted on).
  std::size_t sentAgain = 0;
  std::size_t givenUp = 0;
};

class RunJournal {
 public:
  // Takes the journal of the job `uuid` in `jobFolder` for this run: the
  // one there when it holds the same data.json (`digest`), else a new one,
  // one of another data.json being set aside under a name of its own
  // (logged). Fails when another run of the job holds it ("job \"NAME\" is
  // already running"), and when it cannot be created: answers could not be
  // kept.
  static Result<std::unique_ptr<RunJournal>> take(
      const platform::Folder& jobFolder, const std::string& uuid,
      const job::JobDigest& digest, log::ErrorLog& log);

  // Fills `slots` with what the journal holds for `requests`: each stored
  // slot as it was; an element handed over and never stored is sent again
  // when `resend` (a GET), and otherwise gets the record `givenUp` builds.
  // Nothing is journaled again.
  template <class GivenUp>
  CarriedOver carryOn(ResultSlots& slots, std::size_t elements, bool resend,
                      GivenUp&& givenUp);

  // For the run to note what it does, from now on.
  job::JournalWriter& writer() { return *writer_; }
  // Writes what is left and lets the writer go; the file stays locked.
  void endWriting();
  // The journal's file, gone: the run ended with every element done and
  // result.json written. Logged when it fails.
  void remove(log::ErrorLog& log);

  const std::filesystem::path& path() const { return path_; }

 private:
  RunJournal(platform::LockedFile file, std::filesystem::path path,
             std::string text, job::JournalContents contents,
             const platform::Folder& jobFolder);

  // Which elements were handed over or refused since their last store.
  enum class Sent : unsigned char { no, handedOver, refused };
  std::vector<Sent> replay(ResultSlots& slots, std::size_t elements,
                           CarriedOver& carried);

  platform::LockedFile file_;
  std::filesystem::path path_;
  std::string text_;  // as read, until carried over
  job::JournalContents contents_;
  const platform::Folder& jobFolder_;
  std::unique_ptr<job::JournalWriter> writer_;
};

template <class GivenUp>
CarriedOver RunJournal::carryOn(ResultSlots& slots, std::size_t elements,
                                bool resend, GivenUp&& givenUp) {
  CarriedOver carried;
  const std::vector<Sent> sent = replay(slots, elements, carried);
  for (std::size_t k = 0; k < sent.size(); ++k) {
    if (slots.isFilled(k) || sent[k] != Sent::handedOver) continue;
    if (resend) {
      ++carried.sentAgain;
    } else {
      slots.fill(k, givenUp(k));
      ++carried.givenUp;
    }
  }
  // What was read is in the slots now, and the journal is written on.
  std::string().swap(text_);
  contents_.entries.clear();
  return carried;
}

}  // namespace jsonbatch::batch
