#pragma once

// The slots of a running job, each kept as the text it will have in
// result.json from the moment it is filled.
//
// Holding text instead of decoded values keeps a run's memory close to the
// size of its result: a decoded answer takes several times the bytes of its
// text, and is dropped as soon as its slot is written.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "job/records.h"
#include "log/failure.h"

namespace jsonbatch::batch {

class ResultSlots {
 public:
  ResultSlots() = default;
  // With `origResp` only slot 0 is kept, as it goes out alone.
  ResultSlots(std::size_t count, bool origResp);

  // Fills an open slot; a slot already filled keeps what it has.
  void fill(std::size_t index, const job::Slot& slot);

  bool allFilled() const { return openCount_ == 0; }
  std::vector<std::size_t> openIndexes() const;

  // The text of result.json, laid out exactly as job::resultText lays out
  // the same slots; fails when a slot could not be encoded. Releases each
  // slot's text as it is copied, so the run never holds the result twice.
  Result<std::string> finish();

 private:
  std::vector<std::string> texts_;
  std::vector<bool> filled_;
  std::size_t openCount_ = 0;
  bool origResp_ = false;
  std::optional<Failure> encodingFailure_;
};

}  // namespace jsonbatch::batch
