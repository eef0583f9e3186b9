/*
 * Keeps each slot's text from the moment a thread fills it until the result is written. A filler
 * works under one lock: it checks that the slot is open, puts the text in place, and then claims
 * the slot, and the claim's flag is what publishes the text. Texts are packed into blocks whose
 * memory stays put, while a large answer is kept as the tree it was read into. A slot whose record
 * cannot be made for want of memory is claimed all the same and marked, and finishing makes the
 * missing records before it hands the slots to the writer.
 */
#include "batch/result_slots.h"

#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>

namespace jsonbatch::batch {
namespace {

// Blocks start small, for jobs of a few small answers, and double up to
// the largest size; a text larger than that gets a block of its own.
constexpr std::size_t kSmallestBlock = std::size_t{64} << 10;
// Doubling from 64 KiB reaches this size with the tenth block (64 KiB * 2^9). It also bounds the
// scratch string that a record's fill leaves allocated.
constexpr std::size_t kLargestBlock = std::size_t{32} << 20;
// An answer whose text takes more than this is kept as it was read rather
// than copied: the copy would double what it holds while it is made. A
// smaller one is copied into the blocks, and the memory it was read into
// serves the next answer.
constexpr std::uint64_t kLargestCopied = std::uint64_t{8} << 20;

}  // namespace

ResultSlots::ResultSlots(std::size_t count, bool origResp, std::string url)
    : shared_(std::make_unique<Shared>()) {
  shared_->count = count;
  shared_->origResp = origResp;
  shared_->url = std::move(url);
  // make_unique value-initialises the array, so each flag starts out false and each slot open.
  shared_->filled = std::make_unique<std::atomic<bool>[]>(count);
  shared_->open = count;
  shared_->slots.resize(count);
}

// Still true for slots past 0 under origResp: they have to be claimed and counted although their
// text is not kept, so the callers test origResp themselves. The acquire load pairs with the
// release store in claim().
bool ResultSlots::wanted(std::size_t index) const {
  return shared_ && index < shared_->count &&
         !shared_->filled[index].load(std::memory_order_acquire);
}

// Comes after the slot's text is in place, since a thread that sees the flag may read the text
// without the lock. `records` goes up before `open` goes down, so whoever sees no slot open also
// sees the full count of records.
void ResultSlots::claim(std::size_t index, bool isRecord) {
  shared_->filled[index].store(true, std::memory_order_release);
  if (isRecord) ++shared_->records;
  --shared_->open;
}

void ResultSlots::journal(std::size_t index, job::JournalMark mark) {
  job::JournalWriter* const journal = shared_->journal;
  if (journal == nullptr) return;
  // No text was kept for such a slot, so it is noted with 0 bytes and a visitor that passes
  // nothing on. RunJournal::replay takes an empty text as "null", which is enough to mark the slot
  // filled.
  if (shared_->origResp && index != 0) {
    journal->stored(index, job::JournalMark::filled, 0, [](const auto&) {});
    return;
  }
  journal->stored(index, mark, slotText(index).size(),
                  [&](const std::function<void(std::string_view)>& use) {
                    slotText(index).visit(use);
                  });
}

void ResultSlots::fill(std::size_t index, std::string_view compact) {
  if (!shared_) return;
  Shared& shared = *shared_;
  const std::lock_guard<std::mutex> locked(shared.lock);
  if (!wanted(index)) return;
  if (!shared.origResp || index == 0) {
    // Before the claim: if keep() throws, the slot is still open and can be filled again.
    shared.slots[index].text = keep(compact);
  }
  claim(index, false);
  journal(index, job::JournalMark::answer);
}

void ResultSlots::fillRecord(std::size_t index, std::string_view compact,
                             std::string_view reason) {
  if (!shared_) return;
  Shared& shared = *shared_;
  const std::lock_guard<std::mutex> locked(shared.lock);
  if (!wanted(index)) return;
  shared.reasons.count(reason);
  if (!shared.origResp || index == 0) {
    shared.slots[index].text = keep(compact);
  }
  claim(index, true);
  journal(index, job::JournalMark::record);
}

void ResultSlots::fill(std::size_t index, json::CompactText& text,
                       json::TextPiece piece) {
  if (!shared_) return;
  Shared& shared = *shared_;
  // Measured on the whole arena, not on `piece`: a short piece of a 9 MiB arena is kept as a tree
  // too, with everything around it.
  if (text.arena.size() > kLargestCopied) {
    const std::lock_guard<std::mutex> locked(shared.lock);
    if (!wanted(index)) return;
    if (!shared.origResp || index == 0) {
      // A deque, so adding a tree leaves the earlier ones where they are, and the pointers
      // slotText() gave out stay good.
      Tree& tree = shared.trees.emplace_back();
      tree.text = std::move(text);
      tree.text.arena.releaseUnused();
      tree.text.nodes.shrink_to_fit();
      tree.text.pieces.shrink_to_fit();
      tree.root = piece;
      shared.slots[index].tree =
          static_cast<std::int32_t>(shared.trees.size() - 1);
    }
    claim(index, false);
    journal(index, job::JournalMark::answer);
    return;
  }
  // The text goes straight into room taken for it in the blocks, which
  // never move: the room is taken under the lock, and written outside it.
  std::uint64_t size = 0;
  // A first walk only counts the bytes; the second, below, writes them. Both must yield the same
  // runs, as exactly this much room is reserved.
  text.emit(piece, [&](std::string_view run) { size += run.size(); });
  char* start = nullptr;
  {
    const std::lock_guard<std::mutex> locked(shared.lock);
    if (!wanted(index)) return;
    if (shared.origResp && index != 0) {
      claim(index, false);
      journal(index, job::JournalMark::answer);
      return;
    }
    start = reserve(static_cast<std::size_t>(size));
  }
  char* at = start;
  text.emit(piece, [&](std::string_view run) {
    std::memcpy(at, run.data(), run.size());
    at += run.size();
  });
  const std::lock_guard<std::mutex> locked(shared.lock);
  // Filled meanwhile by another thread: the room is left unused.
  if (!wanted(index)) return;
  shared.slots[index].text = {start, static_cast<std::size_t>(size)};
  claim(index, false);
  journal(index, job::JournalMark::answer);
}

void ResultSlots::fill(std::size_t index, const job::errorStruct& record,
                       std::string* scratch) {
  if (!shared_) return;
  Shared& shared = *shared_;
  std::unique_lock<std::mutex> locked(shared.lock, std::defer_lock);
  // The shared scratch may be used only under the lock, so the record is then written with the
  // lock held. A caller with its own scratch does that work outside it and locks just to store the
  // result.
  if (scratch == nullptr) {
    locked.lock();
    scratch = &shared.scratch;
  }
  scratch->clear();
  Result<void> written = job::writeRecord(*scratch, record);
  bool whole = written.has_value();
  if (!written) {
    // The element is what may not fit a second time: the record without
    // it is small, and says everything else.
    job::errorStruct light;
    light.Index = record.Index;
    light.Error.Status = record.Error.Status;
    light.Error.StatusString = record.Error.StatusString;
    light.Error.Reason = record.Error.Reason;
    light.Error.Url = record.Error.Url;
    scratch->clear();
    written = job::writeRecord(*scratch, light);
  }
  if (!locked.owns_lock()) locked.lock();
  if (!wanted(index)) return;
  shared.reasons.count(record.Error.Reason);
  // Even the light record failed. The slot is claimed without a text, so the run can still end,
  // and is left out of the journal; raising `unkept` is what makes makeUnmade() look for it.
  if (!written) {
    shared.slots[index].tree = kUnmade;
    ++shared.unkept;
    claim(index, true);
    return;
  }
  if (!whole) ++shared.unkept;
  if (!shared.origResp || index == 0) {
    shared.slots[index].text = keep(*scratch);
  }
  claim(index, true);
  journal(index, job::JournalMark::record);
  // clear() would keep the capacity; swapping with an empty string gives the memory back after an
  // unusually large record.
  if (scratch->capacity() > kLargestBlock) std::string().swap(*scratch);
}

void ResultSlots::fillUnkept(std::size_t index, std::string_view reason) {
  if (!shared_) return;
  Shared& shared = *shared_;
  const std::lock_guard<std::mutex> locked(shared.lock);
  if (!wanted(index)) return;
  ++shared.unkept;
  try {
    shared.reasons.count(reason);
    if (!shared.origResp || index == 0) {
      shared.slots[index].text = keep(unkeptRecord(index, reason));
    }
  } catch (const std::bad_alloc&) {
    // Reached when counting the reason, building the record or keeping it ran out of memory. The
    // reason passed in is not saved, so the later record carries kUnkeptReason.
    shared.slots[index].tree = kUnmade;
  }
  claim(index, true);
}

std::string ResultSlots::unkeptRecord(std::size_t index,
                                      std::string_view reason) const {
  job::errorStruct record;
  record.Index = static_cast<std::int64_t>(index);
  record.Error.Reason = reason;
  record.Error.Url = shared_->url;
  std::string text;
  // Turned into bad_alloc so that both callers handle one kind of failure, whether the writer or
  // keep() ran short.
  if (Result<void> written = job::writeRecord(text, record); !written) {
    throw std::bad_alloc();
  }
  return text;
}

Result<void> ResultSlots::makeUnmade() {
  // Each place that sets kUnmade also raises `unkept`, so zero means there is nothing to look for.
  // A higher count may come only from records that lost their element, hence the test of each
  // slot.
  if (!shared_ || shared_->unkept.load() == 0) return {};
  try {
    for (std::size_t index = 0; index < shared_->slots.size(); ++index) {
      Slot& slot = shared_->slots[index];
      if (slot.tree != kUnmade) continue;
      slot.tree = kNoTree;
      if (!shared_->origResp || index == 0) {
        slot.text = keep(unkeptRecord(index, kUnkeptReason));
      }
    }
  } catch (const std::bad_alloc&) {
    return fail("out of memory while writing JSON");
  }
  return {};
}

std::string_view ResultSlots::keep(std::string_view text) {
  if (text.empty()) return {};
  char* const start = reserve(text.size());
  std::memcpy(start, text.data(), text.size());
  return {start, text.size()};
}

char* ResultSlots::reserve(std::size_t bytes) {
  if (bytes == 0) return nullptr;
  std::vector<Block>& blocks = shared_->blocks;
  // Only the last block is tried. With 60000 of 65536 bytes used, a request for 10000 opens a
  // block of 131072, and the 5536 bytes left over stay unused.
  if (blocks.empty() || blocks.back().size - blocks.back().used < bytes) {
    std::size_t size = blocks.empty()
                           ? kSmallestBlock
                           : std::min(blocks.back().size * 2, kLargestBlock);
    if (size < bytes) {
      // Whole units: the block is then mapped by itself.
      size = (bytes + platform::kLargeBlockUnit - 1) /
             platform::kLargeBlockUnit * platform::kLargeBlockUnit;
    }
    Block block(size);
    if (block.start == nullptr) throw std::bad_alloc();
    // Growing the vector moves the Block objects but not their memory, so texts already handed out
    // stay valid. If push_back throws, `block` still owns its memory and frees it.
    blocks.push_back(std::move(block));
  }
  Block& block = blocks.back();
  char* const start = block.start + block.used;
  block.used += bytes;
  return start;
}

job::SlotText ResultSlots::slotText(std::size_t index) const {
  const Slot& slot = shared_->slots[index];
  job::SlotText text;
  text.filled = isFilled(index);
  // Both negative marks come here; a slot still marked kUnmade would give an empty text, which is
  // why finish() makes those records first.
  if (slot.tree < 0) {
    text.text = slot.text;
  } else {
    const Tree& tree = shared_->trees[static_cast<std::size_t>(slot.tree)];
    text.tree = &tree.text;
    text.root = tree.root;
  }
  return text;
}

Result<void> ResultSlots::finish(const PieceWriter& write,
                                 std::size_t threads) {
  if (Result<void> made = makeUnmade(); !made) return made;
  // What the layout reads of the slots, which nothing fills any more.
  class Texts final : public job::SlotTexts {
   public:
    explicit Texts(const ResultSlots& slots) : slots_(slots) {}
    std::size_t count() const override { return slots_.size(); }
    job::SlotText at(std::size_t index) const override {
      return slots_.slotText(index);
    }

   private:
    const ResultSlots& slots_;
  };
  // The temporary Texts lives until writeResult returns. Slots built by the default constructor
  // have no shared state and go out as a count of 0.
  return job::writeResult(Texts(*this), shared_ && shared_->origResp, write,
                          threads);
}

}  // namespace jsonbatch::batch
