#include "batch/result_slots.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "json/writer.h"
#include "platform/platform.h"

namespace jsonbatch::batch {
namespace {

// Slots sit inside the "data" list of the result record: two levels deep.
constexpr std::size_t slotDepth = 2;
constexpr std::string_view resultOpening = "{\n\t\"data\": [";
constexpr std::string_view slotLead = "\n\t\t";
constexpr std::string_view resultClosing = "\n\t]\n}";
constexpr std::string_view emptyResult = "{\n\t\"data\": []\n}";

// Blocks start small, for jobs of a few small answers, and double up to
// the largest size; a text larger than that gets a block of its own.
constexpr std::size_t kSmallestBlock = std::size_t{64} << 10;
constexpr std::size_t kLargestBlock = std::size_t{32} << 20;
// A text larger than a block gets one rounded up to whole huge pages.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

Result<std::string> text(std::string value) {
  return Result<std::string>(boost::system::in_place_value, std::move(value));
}

}  // namespace

ResultSlots::ResultSlots(std::size_t count, bool origResp)
    : texts_(count),
      filled_(count, false),
      openCount_(count),
      origResp_(origResp) {}

namespace {

// The record's place in the answer, if it is still there.
const json::Value* placeOfRecord(const Answer& answer) {
  const json::Object* object = answer.value.if_object();
  if (object != nullptr && answer.dataErrorInData) {
    const json::Value* data = object->if_contains("data");
    object = data == nullptr ? nullptr : data->if_object();
  }
  return object == nullptr ? nullptr : object->if_contains("error");
}

Result<void> writeContent(std::string& out, const SlotContent& content,
                          std::size_t depth) {
  if (const auto* record = std::get_if<job::errorStruct>(&content)) {
    return job::writeRecord(out, *record, depth);
  }
  const Answer& answer = std::get<Answer>(content);
  const json::Value* place = answer.dataError ? placeOfRecord(answer) : nullptr;
  if (place == nullptr) return json::writeIndented(out, answer.value, depth);
  return json::writeIndented(
      out, answer.value, depth,
      json::Substitute{place, [&](std::string& text, std::size_t at) {
                         return job::writeRecord(text, *answer.dataError, at);
                       }});
}

}  // namespace

void ResultSlots::fill(std::size_t index, const SlotContent& content) {
  if (index >= filled_.size() || filled_[index]) return;
  filled_[index] = true;
  --openCount_;
  if (std::holds_alternative<job::errorStruct>(content)) ++recordCount_;
  if (origResp_ && index != 0) return;
  scratch_.clear();
  Result<void> written =
      writeContent(scratch_, content, origResp_ ? 0 : slotDepth);
  if (!written) {
    if (!encodingFailure_) encodingFailure_ = written.error();
    return;
  }
  texts_[index] = keep(scratch_);
  // One very large answer should not keep its size reserved for the rest
  // of the run.
  if (scratch_.capacity() > kLargestBlock) std::string().swap(scratch_);
}

std::string_view ResultSlots::keep(std::string_view text) {
  if (text.empty()) return {};
  if (blocks_.empty() ||
      blocks_.back().size - blocks_.back().used < text.size()) {
    std::size_t size = blocks_.empty()
                           ? kSmallestBlock
                           : std::min(blocks_.back().size * 2, kLargestBlock);
    if (size < text.size()) {
      size = (text.size() + kHugePage - 1) / kHugePage * kHugePage;
    }
    Block block;
    block.bytes.reset(platform::allocateLargeBlock(size));
    if (!block.bytes) throw std::bad_alloc();
    block.size = size;
    blocks_.push_back(std::move(block));
  }
  Block& block = blocks_.back();
  char* start = block.bytes.get() + block.used;
  std::memcpy(start, text.data(), text.size());
  block.used += text.size();
  return {start, text.size()};
}

Result<std::string> ResultSlots::finish() {
  if (encodingFailure_) return *encodingFailure_;
  std::size_t size = resultOpening.size() + resultClosing.size();
  for (std::string_view slotText : texts_)
    size += slotLead.size() + 1 + slotText.size();
  std::string result;
  result.reserve(size);
  Result<void> joined = finish([&](std::string_view piece) -> Result<void> {
    result += piece;
    return {};
  });
  if (!joined) return joined.error();
  return text(std::move(result));
}

Result<void> ResultSlots::finish(const PieceWriter& write) {
  if (encodingFailure_) return *encodingFailure_;
  if (origResp_) {
    if (texts_.empty()) return write("null");
    return write(texts_.front());
  }
  if (texts_.empty()) return write(emptyResult);
  Result<void> written = write(resultOpening);
  // Separators and null slots gather here so that the writer sees few
  // small pieces.
  std::string between;
  for (std::size_t index = 0; written && index < texts_.size(); ++index) {
    if (index != 0) between += ',';
    between += slotLead;
    if (!filled_[index]) {
      between += "null";
      continue;
    }
    written = write(between);
    between.clear();
    if (written) written = write(texts_[index]);
  }
  between += resultClosing;
  if (written) written = write(between);
  return written;
}

}  // namespace jsonbatch::batch
