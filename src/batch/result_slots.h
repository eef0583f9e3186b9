#pragma once

// The slots of a running job, each kept as the text it will have in
// result.json from the moment it is filled.
//
// Holding text instead of decoded values keeps a run's memory close to the
// size of its result: a decoded answer takes several times the bytes of its
// text, and is dropped as soon as its slot is written.

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "job/records.h"
#include "json/value.h"
#include "log/failure.h"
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

class ResultSlots {
 public:
  ResultSlots() = default;
  // With `origResp` only slot 0 is kept, as it goes out alone.
  ResultSlots(std::size_t count, bool origResp);

  // Fills an open slot; a slot already filled keeps what it has.
  void fill(std::size_t index, const SlotContent& content);
  bool isFilled(std::size_t index) const { return filled_[index]; }
  std::size_t size() const { return filled_.size(); }

  bool allFilled() const { return openCount_ == 0; }
  std::size_t filledCount() const { return filled_.size() - openCount_; }
  // How many of the filled slots hold an error record.
  std::size_t recordCount() const { return recordCount_; }
  // Set once a slot could not be encoded; finish() then fails with it.
  const std::optional<Failure>& encodingFailure() const {
    return encodingFailure_;
  }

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
  // Each slot is written here, then copied into the blocks below.
  std::string scratch_;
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
  std::string_view keep(std::string_view text);
  std::vector<Block> blocks_;
  std::vector<std::string_view> texts_;
  std::vector<bool> filled_;
  std::size_t openCount_ = 0;
  std::size_t recordCount_ = 0;
  bool origResp_ = false;
  std::optional<Failure> encodingFailure_;
};

}  // namespace jsonbatch::batch
