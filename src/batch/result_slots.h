#pragma once

// The slots of a running job, each kept as the text it will have in
// result.json from the moment it is filled.
//
// Holding text instead of decoded values keeps a run's memory close to the
// size of its result: a decoded answer takes several times the bytes of its
// text, and is dropped as soon as its slot is written.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/failure.h"
#include "batch/reason_tally.h"
#include "job/records.h"
#include "json/value.h"
#include "platform/platform.h"

namespace jsonbatch::batch {

// A service's answer as it will stand in its slot.
struct Answer {
  json::Value value;
  // When set, one member is written as this record rather than as the
  // placeholder that holds its place: the "error" member of the answer's
  // "data" object (dataErrorInData) or of the answer itself.
  std::optional<job::errorDetails> dataError;
  bool dataErrorInData = false;
};

// What fills a slot: an answer or an error record.
using SlotContent = std::variant<Answer, job::errorStruct>;

// Filled from several threads at once: each slot by one of them, once; the
// run reads whether a slot is filled only while none is being filled for it.
// finish() is for when no thread fills any more.
class ResultSlots {
 public:
  ResultSlots() = default;
  // With `origResp` only slot 0 is kept, as it goes out alone.
  ResultSlots(std::size_t count, bool origResp);

  // Fills an open slot; a slot already filled keeps what it has. The slot's
  // text is written in `scratch`, the caller's own when several threads
  // fill at once, or else one the slots share under their lock.
  void fill(std::size_t index, const SlotContent& content,
            std::string* scratch = nullptr);
  // Marks an open slot filled with what could not be written, so that
  // finish() fails with `failure`.
  void fillUnwritable(std::size_t index, Failure failure);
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
  // Set once a slot could not be encoded; finish() then fails with it.
  const std::optional<Failure>& encodingFailure() const;

  // The text of result.json: the result record {"data": [slots]}, or slot 0
  // alone with origResp ("null" when there is none); fails when a slot could
  // not be encoded. Releases each
  // slot's text as it is copied, so the run never holds the result twice.
  Result<std::string> finish();

  // The same text handed to `write` in pieces, in order, so that the result
  // is never held twice or joined into one string. An encoding failure is
  // returned before anything is written; a failure of `write` ends the writing.
  using PieceWriter = std::function<Result<void>(std::string_view)>;
  Result<void> finish(const PieceWriter& write);

 private:
  // The slots' texts, one after another in a few large blocks: a string
  // per slot would take a page fault for every few kilobytes of a large
  // result, where a large block is backed by huge pages where the system
  // has them.
  struct FreeBlock {
    void operator()(char* bytes) const { platform::freeLargeBlock(bytes); }
  };
  struct Block {
    std::unique_ptr<char, FreeBlock> bytes;
    std::size_t size = 0;
    std::size_t used = 0;
  };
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
    // Texts too large for a block, each in the string it was written in.
    std::deque<std::string> largeTexts;
    std::vector<std::string_view> texts;
    std::optional<Failure> encodingFailure;
  };
  // Takes a slot for filling; false when it was filled already.
  bool claim(std::size_t index, bool isRecord);
  // Copies `text` into the blocks; called under the lock.
  std::string_view keep(std::string_view text);
  std::unique_ptr<Shared> shared_;
};

}  // namespace jsonbatch::batch
