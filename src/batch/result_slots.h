#pragma once

// The slots of a running job, each kept as the compact text it will have in
// result.json from the moment it is filled, and indented with one tab per
// level only as result.json is written.
//
// Holding compact text keeps a run's memory close to the size of its
// answers: the indentation of a deep answer is most of its indented size.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "batch/reason_tally.h"
#include "job/journal.h"
#include "job/records.h"
#include "job/result_layout.h"
#include "json/compact_text.h"
#include "platform/memory.h"

namespace jsonbatch::batch {

// The reason of a record made for an answer that could not be kept.
inline constexpr std::string_view kUnkeptReason =
    "cannot store the answer: out of memory";

// Filled from several threads at once: each slot by one of them, once; the
// run reads whether a slot is filled only while none is being filled for it.
// finish() is for when no thread fills any more.
class ResultSlots {
 public:
  ResultSlots() = default;
  // With `origResp` only slot 0 is kept, as it goes out alone. `url` is the
  // job's request address, for the records of slots that could not be
  // kept.
  ResultSlots(std::size_t count, bool origResp, std::string url = {});

  // Fills an open slot with an answer's compact text; a slot already filled
  // keeps what it has. Throws std::bad_alloc when there is no memory to keep
  // the text, and the slot then stays open.
  void fill(std::size_t index, std::string_view compact);
  // The same with the text of `piece` in `text`. A large text is kept where
  // it lies, and `text` is then taken over (emptied); a small one is copied
  // into the slots' blocks, outside their lock.
  void fill(std::size_t index, json::CompactText& text, json::TextPiece piece);
  // The same with an error record. One whose element cannot be copied for
  // want of memory is kept with "json": null.
  void fill(std::size_t index, const job::errorStruct& record,
            std::string* scratch = nullptr);
  // Fills an open slot with a record of `reason` and no element, for an
  // answer that could not be kept: made now if memory allows, else when
  // the result is written, so that every other slot is written as always.
  void fillUnkept(std::size_t index, std::string_view reason);
  // Slots whose record could not hold all it had: their element ("json"
  // null), or the answer itself.
  std::size_t unkeptCount() const {
    return shared_ ? shared_->unkept.load() : 0;
  }
  bool isFilled(std::size_t index) const {
    return shared_->filled[index].load(std::memory_order_acquire);
  }
  std::size_t size() const { return shared_ ? shared_->count : 0; }

  bool allFilled() const { return !shared_ || shared_->open.load() == 0; }
  std::size_t filledCount() const {
    return shared_ ? shared_->count - shared_->open.load() : 0;
  }
  // How many of the filled slots hold an error record.
  std::size_t recordCount() const {
    return shared_ ? shared_->records.load() : 0;
  }
  // The reasons of the error records filled so far, most frequent first.
  std::vector<std::pair<std::string, std::size_t>> commonReasons(
      std::size_t most) const {
    return shared_ ? shared_->reasons.mostFrequent(most)
                   : std::vector<std::pair<std::string, std::size_t>>();
  }

  // From now on each slot filled has its text noted in `journal` as it is
  // kept (none: no more); only while no thread fills a slot.
  void setJournal(job::JournalWriter* journal) {
    if (shared_) shared_->journal = journal;
  }
  // Fills an open slot with an error record's compact text as a journal
  // kept it, counting it and its reason as a record.
  void fillRecord(std::size_t index, std::string_view compact,
                  std::string_view reason);

  // The text of result.json, indented by job::writeResult on `threads`
  // threads besides the caller's. A failure of a slot is returned before
  // anything is written; a failure of `write` ends the writing.
  using PieceWriter = job::PieceWriter;
  Result<void> finish(const PieceWriter& write, std::size_t threads = 0);

 private:
  // The slots' texts, one after another in a few large blocks, rather
  // than a string each.
  struct Block {
    explicit Block(std::size_t bytes)
        : start(platform::allocateLargeBlock(bytes)), size(bytes) {}
    Block(Block&& other) noexcept
        : start(std::exchange(other.start, nullptr)),
          size(other.size),
          used(other.used) {}
    Block& operator=(Block&&) = delete;
    ~Block() { platform::freeLargeBlock(start, size); }
    char* start;
    std::size_t size;
    std::size_t used = 0;
  };
  // A large answer's text, kept as it was read.
  struct Tree {
    json::CompactText text;
    json::TextPiece root;
  };
  // Where a slot's text is: in the blocks, or a tree.
  struct Slot {
    std::string_view text;
    std::int32_t tree = -1;  // kNoTree, kUnmade, or an index of trees
  };
  static constexpr std::int32_t kNoTree = -1;
  // A record of an answer that could not be kept, to be made when the
  // result is written.
  static constexpr std::int32_t kUnmade = -2;
  // Held apart, so that the slots move as one pointer while their lock and
  // counters stay where the threads that fill them see them.
  struct Shared {
    std::size_t count = 0;
    bool origResp = false;
    std::unique_ptr<std::atomic<bool>[]> filled;
    std::atomic<std::size_t> open = 0;
    std::atomic<std::size_t> records = 0;
    ReasonTally reasons;
    // Guards everything below.
    std::mutex lock;
    // Each slot is written here by a filler without a scratch of its own.
    std::string scratch;
    std::vector<Block> blocks;
    std::deque<Tree> trees;
    std::vector<Slot> slots;
    job::JournalWriter* journal = nullptr;
    std::string url;
    std::atomic<std::size_t> unkept = 0;
  };
  // With the lock held: whether the slot is still open, so that its text is
  // to be kept (false with origResp for any slot but the first).
  bool wanted(std::size_t index) const;
  // With the lock held: marks the slot filled.
  void claim(std::size_t index, bool isRecord);
  // With the lock held, once slot `index` is claimed: its text to the
  // journal, if there is one.
  void journal(std::size_t index, job::JournalMark mark);
  // Copies `text` into the blocks; called under the lock.
  std::string_view keep(std::string_view text);
  // Room for `bytes` in the blocks, none for no bytes; called under the
  // lock, and written into outside it.
  char* reserve(std::size_t bytes);
  // Slot `index`'s text as the layout and the journal read it.
  job::SlotText slotText(std::size_t index) const;
  // The record of slot `index`, an answer that could not be kept for
  // `reason`; throws std::bad_alloc when memory is short.
  std::string unkeptRecord(std::size_t index, std::string_view reason) const;
  // Makes the records left to be made (kUnmade); fails when memory is
  // still short.
  Result<void> makeUnmade();
  std::unique_ptr<Shared> shared_;
};

}  // namespace jsonbatch::batch
