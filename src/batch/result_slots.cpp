#include "batch/result_slots.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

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
// An answer whose text takes more than this is kept as it was read rather
// than copied: the copy would double what it holds while it is made. A
// smaller one is copied into the blocks, which are backed by huge pages,
// and the memory it was read into serves the next answer.
constexpr std::uint64_t kLargestCopied = std::uint64_t{8} << 20;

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
  shared_->slots.resize(count);
}

bool ResultSlots::wanted(std::size_t index) const {
  return shared_ && index < shared_->count &&
         !shared_->filled[index].load(std::memory_order_acquire);
}

void ResultSlots::claim(std::size_t index, bool isRecord) {
  shared_->filled[index].store(true, std::memory_order_release);
  if (isRecord) ++shared_->records;
  --shared_->open;
}

void ResultSlots::fill(std::size_t index, std::string_view compact) {
  if (!shared_) return;
  Shared& shared = *shared_;
  const std::lock_guard<std::mutex> locked(shared.lock);
  if (!wanted(index)) return;
  if (!shared.origResp || index == 0) {
    shared.slots[index].text = keep(compact);
  }
  claim(index, false);
}

void ResultSlots::fill(std::size_t index, json::CompactText& text,
                       json::TextPiece piece, std::string* scratch) {
  if (!shared_) return;
  Shared& shared = *shared_;
  if (text.arena.size() > kLargestCopied) {
    const std::lock_guard<std::mutex> locked(shared.lock);
    if (!wanted(index)) return;
    if (!shared.origResp || index == 0) {
      Tree& tree = shared.trees.emplace_back();
      tree.text = std::move(text);
      tree.text.nodes.shrink_to_fit();
      tree.text.pieces.shrink_to_fit();
      tree.root = piece;
      shared.slots[index].tree =
          static_cast<std::int32_t>(shared.trees.size() - 1);
    }
    claim(index, false);
    return;
  }
  std::unique_lock<std::mutex> locked(shared.lock, std::defer_lock);
  if (scratch == nullptr) {
    locked.lock();
    scratch = &shared.scratch;
  }
  scratch->clear();
  text.emit(piece, [&](std::string_view run) { scratch->append(run); });
  if (!locked.owns_lock()) locked.lock();
  if (!wanted(index)) return;
  if (!shared.origResp || index == 0) {
    shared.slots[index].text = keep(*scratch);
  }
  claim(index, false);
}

void ResultSlots::fill(std::size_t index, const job::errorStruct& record,
                       std::string* scratch) {
  if (!shared_) return;
  Shared& shared = *shared_;
  std::unique_lock<std::mutex> locked(shared.lock, std::defer_lock);
  if (scratch == nullptr) {
    locked.lock();
    scratch = &shared.scratch;
  }
  scratch->clear();
  Result<void> written = job::writeRecord(*scratch, record);
  if (!locked.owns_lock()) locked.lock();
  if (!wanted(index)) return;
  shared.reasons.count(record.Error.Reason);
  if (!written) {
    if (!shared.encodingFailure) shared.encodingFailure = written.error();
    claim(index, true);
    return;
  }
  if (!shared.origResp || index == 0) {
    shared.slots[index].text = keep(*scratch);
  }
  claim(index, true);
  if (scratch->capacity() > kLargestBlock) std::string().swap(*scratch);
}

void ResultSlots::fillUnwritable(std::size_t index, Failure failure) {
  if (!shared_) return;
  const std::lock_guard<std::mutex> locked(shared_->lock);
  if (!wanted(index)) return;
  if (!shared_->encodingFailure) shared_->encodingFailure = std::move(failure);
  claim(index, false);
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
    Block block(size);
    if (block.start == nullptr) throw std::bad_alloc();
    blocks.push_back(std::move(block));
  }
  Block& block = blocks.back();
  char* start = block.start + block.used;
  std::memcpy(start, text.data(), text.size());
  block.used += text.size();
  return {start, text.size()};
}

Result<std::string> ResultSlots::finish() {
  std::string result;
  Result<void> joined = finish([&](std::string_view piece) -> Result<void> {
    result += piece;
    return {};
  });
  if (!joined) return joined.error();
  return text(std::move(result));
}

Result<void> ResultSlots::finish(const PieceWriter& write) {
  if (encodingFailure()) return *encodingFailure();
  if (!shared_ || (shared_->slots.empty() && !shared_->origResp)) {
    return write(emptyResult);
  }
  Result<void> written;
  json::Indenter out([&](std::string_view piece) {
    if (written) written = write(piece);
  });
  const auto take = [&](const Slot& slot) {
    if (slot.tree < 0) {
      out.take(slot.text);
      return;
    }
    const Tree& tree = shared_->trees[static_cast<std::size_t>(slot.tree)];
    tree.text.emit(tree.root, [&](std::string_view run) { out.take(run); });
  };
  const std::vector<Slot>& slots = shared_->slots;
  if (shared_->origResp) {
    if (slots.empty()) return write("null");
    take(slots.front());
    out.flush();
    return written;
  }
  out.put(resultOpening);
  for (std::size_t index = 0; written && index < slots.size(); ++index) {
    if (index != 0) out.put(",");
    out.put(slotLead);
    if (!isFilled(index)) {
      out.put("null");
      continue;
    }
    out.setLevel(slotDepth);
    take(slots[index]);
  }
  out.put(resultClosing);
  out.flush();
  return written;
}

}  // namespace jsonbatch::batch
