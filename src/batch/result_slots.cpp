#include "batch/result_slots.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <span>
#include <string_view>
#include <thread>
#include <utility>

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
// A text larger than a block gets one rounded up to whole 2 MB pages.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// An answer whose text takes more than this is kept as it was read rather
// than copied: the copy would double what it holds while it is made. A
// smaller one is copied into the blocks, and the memory it was read into
// serves the next answer.
constexpr std::uint64_t kLargestCopied = std::uint64_t{8} << 20;

// A result of fewer compact bytes than this is laid out by the writing
// thread alone: threads would cost more than they save.
constexpr std::uint64_t kParallelFrom = std::uint64_t{4} << 20;
// Slots laid out by one thread at a time, in compact bytes.
constexpr std::uint64_t kRunBytes = std::uint64_t{256} << 10;
// A slot larger than this is laid out in parts of kPartBytes, on threads
// at once like runs of slots, each part from where the laying out stands
// at its start.
constexpr std::uint64_t kLaidOutApart = std::uint64_t{4} << 20;
constexpr std::uint64_t kPartBytes = std::uint64_t{1} << 20;
constexpr std::size_t kPartsFrom = 4;  // threads
// At most this much laid out and not yet written.
constexpr std::uint64_t kLaidOutAtMost = std::uint64_t{24} << 20;

}  // namespace

ResultSlots::ResultSlots(std::size_t count, bool origResp, std::string url)
    : shared_(std::make_unique<Shared>()) {
  shared_->count = count;
  shared_->origResp = origResp;
  shared_->url = std::move(url);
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

void ResultSlots::journal(std::size_t index, job::JournalMark mark) {
  job::JournalWriter* const journal = shared_->journal;
  if (journal == nullptr) return;
  if (shared_->origResp && index != 0) {
    journal->stored(index, job::JournalMark::filled, 0, [](const auto&) {});
    return;
  }
  journal->stored(index, mark, compactSize(index),
                  [&](const std::function<void(std::string_view)>& use) {
                    visitText(index, use);
                  });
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
  if (text.arena.size() > kLargestCopied) {
    const std::lock_guard<std::mutex> locked(shared.lock);
    if (!wanted(index)) return;
    if (!shared.origResp || index == 0) {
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
  if (Result<void> written = job::writeRecord(text, record); !written) {
    throw std::bad_alloc();
  }
  return text;
}

Result<void> ResultSlots::makeUnmade() {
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
  if (blocks.empty() || blocks.back().size - blocks.back().used < bytes) {
    std::size_t size = blocks.empty()
                           ? kSmallestBlock
                           : std::min(blocks.back().size * 2, kLargestBlock);
    if (size < bytes) size = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    Block block(size);
    if (block.start == nullptr) throw std::bad_alloc();
    blocks.push_back(std::move(block));
  }
  Block& block = blocks.back();
  char* const start = block.start + block.used;
  block.used += bytes;
  return start;
}

std::uint64_t ResultSlots::compactSize(std::size_t index) const {
  const Slot& slot = shared_->slots[index];
  if (slot.tree < 0) return slot.text.size();
  return shared_->trees[static_cast<std::size_t>(slot.tree)].text.arena.size();
}

template <class Use>
void ResultSlots::visitText(std::size_t index, Use&& use) const {
  const Slot& slot = shared_->slots[index];
  if (slot.tree < 0) {
    if (!slot.text.empty()) use(slot.text);
    return;
  }
  const Tree& tree = shared_->trees[static_cast<std::size_t>(slot.tree)];
  tree.text.emit(tree.root, use);
}

void ResultSlots::layOut(std::size_t from, std::size_t to,
                         json::Indenter& out) const {
  for (std::size_t index = from; index < to && !out.overflowed(); ++index) {
    if (index != 0) out.put(",");
    out.put(slotLead);
    if (!isFilled(index)) {
      out.put("null");
      continue;
    }
    out.setLevel(slotDepth);
    visitText(index, [&](std::string_view run) { out.take(run); });
  }
}

Result<void> ResultSlots::finish(const PieceWriter& write,
                                 std::size_t threads) {
  if (Result<void> made = makeUnmade(); !made) return made;
  if (!shared_ || (shared_->slots.empty() && !shared_->origResp)) {
    return write(emptyResult);
  }
  const std::vector<Slot>& slots = shared_->slots;
  if (shared_->origResp) {
    if (slots.empty()) return write("null");
  } else if (threads != 0) {
    std::uint64_t total = 0;
    for (std::size_t index = 0; index < slots.size(); ++index) {
      total += compactSize(index);
    }
    if (total >= kParallelFrom) return finishInParallel(write, threads);
  }
  Result<void> written;
  json::Indenter out([&](std::string_view piece) {
    if (written) written = write(piece);
  });
  if (shared_->origResp) {
    visitText(0, [&](std::string_view run) { out.take(run); });
    out.flush();
    return written;
  }
  out.put(resultOpening);
  // A megabyte of slots at a time, so that a failed write ends the writing
  // soon.
  for (std::size_t index = 0; written && index < slots.size(); ++index) {
    layOut(index, index + 1, out);
  }
  out.put(resultClosing);
  out.flush();
  return written;
}

// The slots are cut into runs of consecutive slots, laid out on threads of
// their own into buffers, and written by the caller's thread in order as
// each run is ready. What is laid out and not yet written is bounded, so
// that writing never holds much beside the slots themselves. A run whose
// layout would not fit its buffer (one large answer, or a deep one that
// indentation makes many times larger) is laid out by the writing thread
// itself, straight into the file, when its turn comes.
namespace {

// Calls `task(i)` for each i in [0, count), on this thread and up to
// `threads` - 1 others at once. `task` must not throw.
template <class Task>
void runAtOnce(std::size_t count, std::size_t threads, const Task& task) {
  std::atomic<std::size_t> next = 0;
  const auto work = [&] {
    for (std::size_t i = next++; i < count; i = next++) task(i);
  };
  std::vector<std::thread> helpers;
  try {
    for (std::size_t i = 1; i < threads && i < count; ++i) {
      helpers.emplace_back(work);
    }
  } catch (const std::exception&) {
    // Fewer threads: this one does what they would have.
  }
  work();
  for (std::thread& helper : helpers) helper.join();
}

// A run of a large slot's compact text and where it begins in the slot.
struct SlotRun {
  std::uint64_t at = 0;
  std::string_view text;
};

// Calls `use(std::string_view)` for what of `runs`, a slot's in order,
// lies in its bytes [from, to).
template <class Use>
void visitRange(std::span<const SlotRun> runs, std::uint64_t from,
                std::uint64_t to, Use&& use) {
  auto run = std::upper_bound(runs.begin(), runs.end(), from,
                              [](std::uint64_t at, const SlotRun& each) {
                                return at < each.at + each.text.size();
                              });
  for (; run != runs.end() && run->at < to; ++run) {
    const auto first =
        static_cast<std::size_t>(from > run->at ? from - run->at : 0);
    const auto last = static_cast<std::size_t>(
        std::min<std::uint64_t>(run->text.size(), to - run->at));
    use(run->text.substr(first, last - first));
  }
}

}  // namespace

Result<void> ResultSlots::finishInParallel(const PieceWriter& write,
                                           std::size_t threads) const {
  struct Run {
    std::size_t from = 0;
    std::size_t to = 0;
    std::uint64_t bytes = 0;  // compact
    // A part of the large slot `from`: its bytes [partFrom, partFrom +
    // bytes), laid out from `state`; the slot's text is slotRuns [runsFrom,
    // runsTo).
    bool part = false;
    std::uint64_t partFrom = 0;
    json::LayoutState state;
    std::size_t runsFrom = 0;
    std::size_t runsTo = 0;
    // Left to the writing thread, which lays it out as it writes it: a
    // large slot not cut into parts, or a part that found no place to end
    // near its size.
    bool ownThread = false;
  };
  const std::size_t count = shared_->slots.size();
  std::vector<Run> runs;
  // The runs of the large slots' texts, gathered once, so that each part is
  // gone through and laid out from its own first run, not from its slot's
  // start.
  std::vector<SlotRun> slotRuns;
  const auto runsOf = [&](const Run& part) {
    return std::span<const SlotRun>(slotRuns).subspan(
        part.runsFrom, part.runsTo - part.runsFrom);
  };
  // A large slot is cut about every kPartBytes, after a byte that leaves
  // neither an escape nor a bracket waiting, so that all a part's start
  // needs besides its level is whether it lies in a string. False, and
  // nothing added, when there is no memory to gather its runs in.
  const auto addParts = [&](std::size_t index, std::uint64_t bytes) {
    const std::size_t runsBefore = runs.size();
    const std::size_t slotRunsBefore = slotRuns.size();
    try {
      std::uint64_t offset = 0;
      visitText(index, [&](std::string_view text) {
        slotRuns.push_back({offset, text});
        offset += text.size();
      });
      Run part;
      part.from = index;
      part.to = index + 1;
      part.part = true;
      part.runsFrom = slotRunsBefore;
      part.runsTo = slotRuns.size();
      char last = 0;
      for (std::size_t i = part.runsFrom; i < part.runsTo; ++i) {
        std::string_view text = slotRuns[i].text;
        offset = slotRuns[i].at;
        while (!text.empty()) {
          const std::uint64_t cut = part.partFrom + kPartBytes;
          if (offset < cut) {
            const auto step = static_cast<std::size_t>(
                std::min<std::uint64_t>(text.size(), cut - offset));
            offset += step;
            last = text[step - 1];
            text.remove_prefix(step);
          } else if (last != '\\' && last != '{' && last != '[') {
            part.bytes = offset - part.partFrom;
            part.ownThread = part.bytes > kLaidOutApart;
            runs.push_back(part);
            part.partFrom = offset;
          } else {
            last = text.front();
            ++offset;
            text.remove_prefix(1);
          }
        }
      }
      part.bytes = bytes - part.partFrom;
      part.ownThread = part.bytes > kLaidOutApart;
      runs.push_back(part);
      return true;
    } catch (const std::exception&) {
      runs.resize(runsBefore);
      slotRuns.resize(slotRunsBefore);
      return false;
    }
  };
  // Going through the parts first costs about what laying them out does:
  // worth it only with several threads to share both.
  const bool inParts = threads >= kPartsFrom;
  for (std::size_t index = 0; index < count; ++index) {
    const std::uint64_t bytes = compactSize(index);
    if (bytes > kLaidOutApart) {
      if (!inParts || !addParts(index, bytes)) {
        Run whole;
        whole.from = index;
        whole.to = index + 1;
        whole.bytes = bytes;
        whole.ownThread = true;
        runs.push_back(whole);
      }
      continue;
    }
    if (runs.empty() || runs.back().part || runs.back().ownThread ||
        runs.back().bytes >= kRunBytes) {
      Run run;
      run.from = index;
      runs.push_back(run);
    }
    runs.back().to = index + 1;
    runs.back().bytes += bytes;
  }

  // Where each part starts: where laying out its slot stands after the
  // parts before it. Each part is first gone through on threads at once,
  // both as if it began in a string and as if not; those before it then
  // tell which it does.
  std::vector<std::size_t> parts;
  for (std::size_t number = 0; number < runs.size(); ++number) {
    if (runs[number].part) parts.push_back(number);
  }
  // From outside a string, and from inside, for each part.
  std::vector<std::array<json::LayoutState, 2>> after(parts.size());
  runAtOnce(parts.size(), threads, [&](std::size_t i) {
    const Run& part = runs[parts[i]];
    json::LayoutState outside;
    json::LayoutState inside;
    inside.inString = true;
    visitRange(runsOf(part), part.partFrom, part.partFrom + part.bytes,
               [&](std::string_view text) {
                 outside = json::layoutStateAfter(outside, text);
                 inside = json::layoutStateAfter(inside, text);
               });
    after[i] = {outside, inside};
  });
  json::LayoutState state;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    Run& part = runs[parts[i]];
    if (part.partFrom == 0) state = json::LayoutState{slotDepth};
    part.state = state;
    // Levels counted from 0 on each part, in unsigned steps that wrap, and
    // added to the level at its start.
    const json::LayoutState& end = after[i][state.inString ? 1 : 0];
    state.level += end.level;
    state.inString = end.inString;
  }

  const auto layOutRun = [&](const Run& run, json::Indenter& out) {
    if (!run.part) {
      layOut(run.from, run.to, out);
      return;
    }
    if (run.partFrom == 0) {
      if (run.from != 0) out.put(",");
      out.put(slotLead);
    }
    out.resume(run.state);
    visitRange(runsOf(run), run.partFrom, run.partFrom + run.bytes,
               [&](std::string_view text) {
                 if (!out.overflowed()) out.take(text);
               });
  };

  enum class State { waiting, ready, ownThread };
  struct Laid {
    State state = State::waiting;
    std::string text;
  };
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Laid> laid(runs.size());
  std::vector<std::string> spare;
  std::size_t next = 0;       // the next run to lay out
  std::size_t writing = 0;    // the run the writer waits for or writes
  std::uint64_t pending = 0;  // buffers' room taken, laid out or being so
  bool stop = false;

  // Room for a run's layout: what indentation usually makes of it, and a
  // little more; past it the run is left to the writer.
  const auto roomFor = [](const Run& run) {
    return 2 * run.bytes + (std::uint64_t{64} << 10);
  };
  const auto layOutRuns = [&] {
    std::unique_lock<std::mutex> locked(lock);
    for (;;) {
      changed.wait(locked, [&] {
        return stop || next == runs.size() || runs[next].ownThread ||
               pending == 0 || pending + roomFor(runs[next]) <= kLaidOutAtMost;
      });
      if (stop || next == runs.size()) return;
      const std::size_t number = next++;
      const Run& run = runs[number];
      if (run.ownThread) {
        laid[number].state = State::ownThread;
        changed.notify_all();
        continue;
      }
      const std::uint64_t room = roomFor(run);
      pending += room;
      std::string text;
      if (!spare.empty()) {
        text = std::move(spare.back());
        spare.pop_back();
      }
      locked.unlock();
      bool fits = true;
      try {
        text.clear();
        // Taken at once rather than doubled up to, which would copy and
        // touch most of it twice.
        text.reserve(static_cast<std::size_t>(room));
        json::Indenter out(text, static_cast<std::size_t>(room));
        layOutRun(run, out);
        out.flush();
        fits = !out.overflowed();
      } catch (const std::exception&) {
        // Out of memory: the writer lays the run out as it writes it,
        // which takes no buffer.
        fits = false;
      }
      locked.lock();
      if (fits) {
        laid[number].text = std::move(text);
        laid[number].state = State::ready;
      } else {
        laid[number].state = State::ownThread;
        pending -= room;
        spare.push_back(std::move(text));
      }
      changed.notify_all();
    }
  };

  const auto stopAll = [&] {
    {
      const std::lock_guard<std::mutex> locked(lock);
      stop = true;
    }
    changed.notify_all();
  };
  // The threads end before anything they use does, however this returns.
  struct Layers {
    std::function<void()> stop;
    std::vector<std::thread> threads;
    ~Layers() {
      stop();
      for (std::thread& thread : threads) thread.join();
    }
  } layers{stopAll, {}};
  try {
    for (std::size_t i = 0; i < threads; ++i) {
      layers.threads.emplace_back(layOutRuns);
    }
  } catch (const std::exception&) {
    // Fewer threads than asked for: the writer lays out what none takes.
  }
  Result<void> written = write(resultOpening);
  json::Indenter direct([&](std::string_view piece) {
    if (written) written = write(piece);
  });
  for (; written && writing < runs.size(); ++writing) {
    std::unique_lock<std::mutex> locked(lock);
    if (layers.threads.empty() && next == writing) {
      ++next;
      laid[writing].state = State::ownThread;
    }
    changed.wait(locked, [&] { return laid[writing].state != State::waiting; });
    if (laid[writing].state == State::ownThread) {
      locked.unlock();
      layOutRun(runs[writing], direct);
      direct.flush();
      continue;
    }
    std::string text = std::move(laid[writing].text);
    locked.unlock();
    written = write(text);
    locked.lock();
    pending -= roomFor(runs[writing]);
    if (spare.size() < threads) spare.push_back(std::move(text));
    changed.notify_all();
  }
  if (written) written = write(resultClosing);
  return written;
}

}  // namespace jsonbatch::batch
