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
    : shared_(std::make_unique<Shared>()) {
  shared_->count = count;
  shared_->origResp = origResp;
  shared_->filled = std::make_unique<std::atomic<bool>[]>(count);
  shared_->open = count;
  shared_->texts.resize(count);
}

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

bool ResultSlots::claim(std::size_t index, bool isRecord) {
  if (!shared_ || index >= shared_->count ||
      shared_->filled[index].exchange(true, std::memory_order_acq_rel)) {
    return false;
  }
  if (isRecord) ++shared_->records;
  --shared_->open;
  return true;
}

void ResultSlots::fill(std::size_t index, const SlotContent& content,
                       std::string* scratch) {
  if (!claim(index, std::holds_alternative<job::errorStruct>(content))) return;
  Shared& shared = *shared_;
  if (shared.origResp && index != 0) return;
  const std::size_t depth = shared.origResp ? 0 : slotDepth;
  std::unique_lock<std::mutex> locked(shared.lock, std::defer_lock);
  if (scratch == nullptr) {
    locked.lock();
    scratch = &shared.scratch;
  }
  scratch->clear();
  Result<void> written = writeContent(*scratch, content, depth);
  if (!locked.owns_lock()) locked.lock();
  if (!written) {
    if (!shared.encodingFailure) shared.encodingFailure = written.error();
    return;
  }
  shared.texts[index] = keep(*scratch);
  // One very large answer should not keep its size reserved for the rest
  // of the run.
  if (scratch->capacity() > kLargestBlock) std::string().swap(*scratch);
}

void ResultSlots::fillUnwritable(std::size_t index, Failure failure) {
  if (!claim(index, false)) return;
  const std::lock_guard<std::mutex> locked(shared_->lock);
  if (!shared_->encodingFailure) shared_->encodingFailure = std::move(failure);
}

const std::optional<Failure>& ResultSlots::encodingFailure() const {
  static const std::optional<Failure> none;
  return shared_ ? shared_->encodingFailure : none;
}

std::string_view ResultSlots::keep(std::string_view text) {
  if (text.empty()) return {};
  std::vector<Block>& blocks = shared_->blocks;
  if (blocks.empty() || blocks.back().size - blocks.back().used < text.size()) {
    std::size_t size = blocks.empty()
                           ? kSmallestBlock
                           : std::min(blocks.back().size * 2, kLargestBlock);
    if (size < text.size()) {
      size = (text.size() + kHugePage - 1) / kHugePage * kHugePage;
    }
    Block block;
    block.bytes.reset(platform::allocateLargeBlock(size));
    if (!block.bytes) throw std::bad_alloc();
    block.size = size;
    blocks.push_back(std::move(block));
  }
  Block& block = blocks.back();
  char* start = block.bytes.get() + block.used;
  std::memcpy(start, text.data(), text.size());
  block.used += text.size();
  return {start, text.size()};
}

Result<std::string> ResultSlots::finish() {
  if (encodingFailure()) return *encodingFailure();
  std::size_t size = resultOpening.size() + resultClosing.size();
  for (std::string_view slotText :
       shared_ ? shared_->texts : std::vector<std::string_view>())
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
  if (encodingFailure()) return *encodingFailure();
  if (!shared_) return write(emptyResult);
  const std::vector<std::string_view>& texts = shared_->texts;
  if (shared_->origResp) {
    if (texts.empty()) return write("null");
    return write(texts.front());
  }
  if (texts.empty()) return write(emptyResult);
  Result<void> written = write(resultOpening);
  // Separators and null slots gather here so that the writer sees few
  // small pieces.
  std::string between;
  for (std::size_t index = 0; written && index < texts.size(); ++index) {
    if (index != 0) between += ',';
    between += slotLead;
    if (!isFilled(index)) {
      between += "null";
      continue;
    }
    written = write(between);
    between.clear();
    if (written) written = write(texts[index]);
  }
  between += resultClosing;
  if (written) written = write(between);
  return written;
}

}  // namespace jsonbatch::batch
