/*
 * Encodes each slot to JSON text as it is filled, in any order, and joins the texts at the end.
 * Finishing wraps them in a "data" list, with null for slots never filled, or with origResp hands
 * out slot 0 alone. It empties the stored texts, so it must come last. Nothing here locks, so
 * calls must not overlap.
 */
#include "batch/result_assembly.h"

#include <string_view>

namespace jsonbatch::batch {
namespace {

// Slots sit inside the "data" list of the result record: two levels deep.
constexpr std::size_t slotDepth = 2;
constexpr std::string_view resultOpening = "{\n\t\"data\": [";
constexpr std::string_view slotLead = "\n\t\t";
constexpr std::string_view resultClosing = "\n\t]\n}";
constexpr std::string_view emptyResult = "{\n\t\"data\": []\n}";

Result<std::string> text(std::string value) {
  return Result<std::string>(boost::system::in_place_value, std::move(value));
}

}  // namespace

ResultSlots::ResultSlots(std::size_t count, bool origResp)
    : texts_(count),
      filled_(count, false),
      openCount_(count),
      origResp_(origResp) {}

void ResultSlots::fill(std::size_t index, const job::Slot& slot) {
  if (index >= filled_.size() || filled_[index]) return;
  filled_[index] = true;
  --openCount_;
  // Later slots count as filled but are never encoded, so they cannot cause an encoding failure.
  if (origResp_ && index != 0) return;
  std::string& text = texts_[index];
  Result<void> written = job::writeSlot(text, slot, origResp_ ? 0 : slotDepth);
  // The first failure is kept; the slot stays filled, and finish() reports it.
  if (!written && !encodingFailure_) encodingFailure_ = written.error();
}

std::vector<std::size_t> ResultSlots::openIndexes() const {
  std::vector<std::size_t> open;
  open.reserve(openCount_);
  for (std::size_t index = 0; index < filled_.size(); ++index) {
    if (!filled_[index]) open.push_back(index);
  }
  return open;
}

Result<std::string> ResultSlots::finish() {
  if (encodingFailure_) return *encodingFailure_;
  if (origResp_) {
    if (texts_.empty()) return text(std::string("null"));
    return text(std::move(texts_.front()));
  }
  if (texts_.empty()) return text(std::string(emptyResult));
  // Texts of 5 and 7 bytes reserve 17 + 9 + 11 = 37, one spare since the first slot has no comma.
  std::size_t size = resultOpening.size() + resultClosing.size();
  for (const std::string& text : texts_)
    size += slotLead.size() + 1 + text.size();
  std::string result;
  result.reserve(size);
  result += resultOpening;
  for (std::size_t index = 0; index < texts_.size(); ++index) {
    if (index != 0) result += ',';
    result += slotLead;
    result += filled_[index] ? std::string_view(texts_[index]) : "null";
    // Swapping frees the buffer, where clear() could keep its capacity.
    std::string().swap(texts_[index]);
  }
  result += resultClosing;
  return text(std::move(result));
}

}  // namespace jsonbatch::batch
