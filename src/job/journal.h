#pragma once

// The journal of a job run, "run.journal" in the job folder: what a run
// killed without warning (SIGKILL, a lost machine) needs for the next run
// of the same job to carry on where it stopped, losing no answer it
// received and sending no POST twice.
//
// It is a sequence of blocks, each what the run wrote at once: a length,
// its entries, and a checksum of them. The first block names the job by
// the size and hash of its data.json. An entry notes that an element was
// handed over (before its request is sent), that it was refused and is to
// be sent again, or its slot's final text. A reader takes the blocks up to
// the first that is cut short or damaged and nothing after it: what a
// crash in the middle of a write, or a flipped byte, leaves.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/failure.h"
#include "job/job_digest.h"
#include "platform/files.h"

namespace jsonbatch::job {

inline constexpr std::string_view journalFileName = "run.journal";

enum class JournalMark : char {
  handedOver = 'H',  // [first, first + count) are about to be sent
  refused = 'U',     // refused by the service, to be sent again
  answer = 'A',      // the slot's final text, an answer
  record = 'R',      // the slot's final text, an error record
  filled = 'F',      // filled with a text not kept (origResp, slots but 0)
};

struct JournalEntry {
  JournalMark mark = JournalMark::handedOver;
  std::uint64_t index = 0;
  std::uint64_t count = 1;  // handedOver: how many from `index` on
  std::string_view text;    // answer and record: the compact text
};

// What a journal's text holds for the job `digest`.
struct JournalContents {
  // The first block names this job; false for another job's journal, or a
  // text that is none (then nothing below is to be used).
  bool sameJob = false;
  // Bytes from the start up to the end of the last whole block: what a
  // writer carrying on keeps, cutting the rest.
  std::uint64_t wholeSize = 0;
  // The entries of the whole blocks, in order; their texts lie in the text
  // that was read.
  std::vector<JournalEntry> entries;
};
JournalContents readJournal(std::string_view text, const JobDigest& digest);

// The first block of a new journal for the job `digest`.
std::string journalStart(const JobDigest& digest);

// Adds one entry to the block being put together in `block` (begun with
// beginBlock, ended with endBlock): the format in one place, for the
// writer below and for tests.
void beginBlock(std::string& block);
void addEntry(std::string& block, const JournalEntry& entry);
void endBlock(std::string& block, std::size_t begun);

// Appends to a journal as a run goes. Entries from several threads are
// gathered into a block and written by write(), which the run calls before
// its engine sends anything, so that a hand-over reaches the system before
// its request leaves; a background thread writes what has gathered and
// flushes the file to the disk once a second, so that a power loss costs
// about a second of answers and no answer costs a flush of its own. After a
// failure to write nothing more is written: failure() tells it, and the run
// stops handing over, since a hand-over it could not note might be sent
// twice after a crash.
class JournalWriter {
 public:
  // `file` is the open, locked journal, positioned at its end.
  explicit JournalWriter(platform::LockedFile& file,
                         const std::filesystem::path& path);
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;
  // Writes what is left and flushes it to the disk.
  ~JournalWriter();

  // On the run's thread, before the request of element k is sent.
  void handedOver(std::size_t k);
  // On any thread.
  void refused(std::size_t k);
  // The final text of slot k, handed to `visit`'s argument in chunks; on any
  // thread. A long text goes out straight away, never held twice.
  using Chunks =
      std::function<void(const std::function<void(std::string_view)>&)>;
  void stored(std::size_t k, JournalMark mark, std::uint64_t size,
              const Chunks& chunks);

  // Writes what has gathered; the first failure, as failure() has it.
  Result<void> write();
  // Writes what has gathered and flushes the file to the disk.
  Result<void> flush();
  std::optional<Failure> failure() const;

 private:
  void addLocked(const JournalEntry& entry);
  Result<void> writeLocked();
  void note(const Failure& failure);
  void syncEverySecond();

  platform::LockedFile& file_;
  std::filesystem::path path_;
  mutable std::mutex lock_;
  // Blocks gathered and not yet written; the last one open (its end not
  // yet put) when open_, from begun_ on.
  std::string block_;
  std::size_t begun_ = 0;
  bool open_ = false;
  // The hand-overs gathered, a range of consecutive ones.
  std::uint64_t handedFrom_ = 0;
  std::uint64_t handedCount_ = 0;
  std::optional<Failure> failure_;
  bool unsynced_ = false;
  bool ending_ = false;
  std::condition_variable wake_;
  std::thread syncer_;
};

}  // namespace jsonbatch::job
