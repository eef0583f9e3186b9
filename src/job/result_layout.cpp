#include "job/result_layout.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace jsonbatch::job {
namespace {

// Slots sit inside the "data" list of the result record: two levels deep.
constexpr std::size_t slotDepth = 2;
constexpr std::string_view resultOpening = "{\n\t\"data\": [";
constexpr std::string_view slotPrefix = "\n\t\t";
constexpr std::string_view resultClosing = "\n\t]\n}";
constexpr std::string_view emptyResult = "{\n\t\"data\": []\n}";

// Indents the slots [from, to), each after its prefix, into `out`.
void indentSlots(const SlotTexts& slots, std::size_t from, std::size_t to,
                 json::Indenter& out) {
  for (std::size_t index = from; index < to && !out.overflowed(); ++index) {
    if (index != 0) out.put(",");
    out.put(slotPrefix);
    const SlotText slot = slots.at(index);
    if (!slot.filled) {
      out.put("null");
      continue;
    }
    out.setLevel(slotDepth);
    slot.visit([&](std::string_view chunk) { out.take(chunk); });
  }
}

// Calls `task(i)` for each i in [0, count), on this thread and up to
// `threads` - 1 others at once. `task` must not throw.
template <class Task>
void forEachInParallel(std::size_t count, std::size_t threads,
                       const Task& task) {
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

// Calls `use(std::string_view)` for what of `chunks`, a slot's in order,
// lies in its bytes [from, to).
template <class Use>
void visitRange(std::span<const SlotChunk> chunks, std::uint64_t from,
                std::uint64_t to, Use&& use) {
  auto chunk = std::upper_bound(chunks.begin(), chunks.end(), from,
                                [](std::uint64_t at, const SlotChunk& each) {
                                  return at < each.at + each.text.size();
                                });
  for (; chunk != chunks.end() && chunk->at < to; ++chunk) {
    const auto first =
        static_cast<std::size_t>(from > chunk->at ? from - chunk->at : 0);
    const auto last = static_cast<std::size_t>(
        std::min<std::uint64_t>(chunk->text.size(), to - chunk->at));
    use(chunk->text.substr(first, last - first));
  }
}

// Adds the parts of the large slot `index` of `bytes` to `plan`. False,
// and nothing added, when there is no memory to gather its chunks in.
bool addParts(LayoutPlan& plan, const SlotText& slot, std::size_t index,
              std::uint64_t bytes, const LayoutSizes& sizes) {
  std::vector<LayoutRange>& ranges = plan.ranges;
  std::vector<SlotChunk>& chunks = plan.chunks;
  const std::size_t rangesBefore = ranges.size();
  const std::size_t chunksBefore = chunks.size();
  try {
    std::uint64_t offset = 0;
    slot.visit([&](std::string_view text) {
      chunks.push_back({offset, text});
      offset += text.size();
    });
    LayoutRange part;
    part.from = index;
    part.to = index + 1;
    part.part = true;
    part.chunksFrom = chunksBefore;
    part.chunksTo = chunks.size();
    char last = 0;
    for (std::size_t i = part.chunksFrom; i < part.chunksTo; ++i) {
      std::string_view text = chunks[i].text;
      offset = chunks[i].at;
      while (!text.empty()) {
        const std::uint64_t split = part.partFrom + sizes.partBytes;
        if (offset < split) {
          const auto step = static_cast<std::size_t>(
              std::min<std::uint64_t>(text.size(), split - offset));
          offset += step;
          last = text[step - 1];
          text.remove_prefix(step);
        } else if (last != '\\' && last != '{' && last != '[') {
          part.bytes = offset - part.partFrom;
          part.ownThread = part.bytes > sizes.splitFrom;
          ranges.push_back(part);
          part.partFrom = offset;
        } else {
          last = text.front();
          ++offset;
          text.remove_prefix(1);
        }
      }
    }
    part.bytes = bytes - part.partFrom;
    part.ownThread = part.bytes > sizes.splitFrom;
    ranges.push_back(part);
    return true;
  } catch (const std::exception&) {
    ranges.resize(rangesBefore);
    chunks.resize(chunksBefore);
    return false;
  }
}

// The result indented on `threads` threads besides the caller's: the slots
// are split into ranges, indented on threads of their own into buffers,
// and written by the caller's thread in order as each range is ready.
Result<void> writeInParallel(const SlotTexts& slots, const PieceWriter& write,
                             std::size_t threads, const LayoutSizes& sizes) {
  LayoutPlan plan = planLayout(slots, threads, sizes);
  findPartStates(plan, threads);
  if (Result<void> opened = write(resultOpening); !opened) return opened;
  OrderedRanges ordered;
  ordered.count = plan.ranges.size();
  // Room for a range's indented text: what indenting usually makes of it,
  // and a little more; past it the range is left to the writer.
  ordered.room = [&](std::size_t number) -> std::uint64_t {
    const LayoutRange& range = plan.ranges[number];
    if (range.ownThread) return 0;
    return 2 * range.bytes + (std::uint64_t{64} << 10);
  };
  ordered.indent = [&](std::size_t number, json::Indenter& out) {
    indentRange(slots, plan, plan.ranges[number], out);
  };
  if (Result<void> written =
          writeInOrder(ordered, threads, sizes.heldAtMost, write);
      !written) {
    return written;
  }
  return write(resultClosing);
}

}  // namespace

Result<void> writeResult(const SlotTexts& slots, bool originalAnswer,
                         const PieceWriter& write, std::size_t threads,
                         const LayoutSizes& sizes) {
  const std::size_t count = slots.count();
  if (count == 0) return write(originalAnswer ? "null" : emptyResult);
  if (!originalAnswer && threads != 0) {
    std::uint64_t total = 0;
    for (std::size_t index = 0; index < count; ++index) {
      total += slots.at(index).size();
    }
    if (total >= sizes.parallelFrom) {
      return writeInParallel(slots, write, threads, sizes);
    }
  }
  Result<void> written;
  json::Indenter out([&](std::string_view piece) {
    if (written) written = write(piece);
  });
  if (originalAnswer) {
    slots.at(0).visit([&](std::string_view chunk) { out.take(chunk); });
    out.flush();
    return written;
  }
  out.put(resultOpening);
  // A megabyte of slots at a time, so that a failed write ends the writing
  // soon.
  for (std::size_t index = 0; written && index < count; ++index) {
    indentSlots(slots, index, index + 1, out);
  }
  out.put(resultClosing);
  out.flush();
  return written;
}

LayoutPlan planLayout(const SlotTexts& slots, std::size_t threads,
                      const LayoutSizes& sizes) {
  LayoutPlan plan;
  std::vector<LayoutRange>& ranges = plan.ranges;
  const bool inParts = threads >= sizes.partsFrom;
  const std::size_t count = slots.count();
  for (std::size_t index = 0; index < count; ++index) {
    const SlotText slot = slots.at(index);
    const std::uint64_t bytes = slot.size();
    if (bytes > sizes.splitFrom) {
      if (!inParts || !addParts(plan, slot, index, bytes, sizes)) {
        LayoutRange whole;
        whole.from = index;
        whole.to = index + 1;
        whole.bytes = bytes;
        whole.ownThread = true;
        ranges.push_back(whole);
      }
      continue;
    }
    if (ranges.empty() || ranges.back().part || ranges.back().ownThread ||
        ranges.back().bytes >= sizes.rangeBytes) {
      LayoutRange range;
      range.from = index;
      ranges.push_back(range);
    }
    ranges.back().to = index + 1;
    ranges.back().bytes += bytes;
  }
  return plan;
}

void findPartStates(LayoutPlan& plan, std::size_t threads) {
  std::vector<LayoutRange>& ranges = plan.ranges;
  std::vector<std::size_t> parts;
  for (std::size_t number = 0; number < ranges.size(); ++number) {
    if (ranges[number].part) parts.push_back(number);
  }
  // From outside a string, and from inside, for each part.
  std::vector<std::array<json::IndentState, 2>> after(parts.size());
  forEachInParallel(parts.size(), threads, [&](std::size_t i) {
    const LayoutRange& part = ranges[parts[i]];
    json::IndentState outside;
    json::IndentState inside;
    inside.inString = true;
    visitRange(plan.chunksOf(part), part.partFrom, part.partFrom + part.bytes,
               [&](std::string_view text) {
                 outside = json::indentStateAfter(outside, text);
                 inside = json::indentStateAfter(inside, text);
               });
    after[i] = {outside, inside};
  });
  json::IndentState state;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    LayoutRange& part = ranges[parts[i]];
    if (part.partFrom == 0) state = json::IndentState{slotDepth};
    part.state = state;
    // Levels counted from 0 on each part, in unsigned steps that wrap, and
    // added to the level at its start.
    const json::IndentState& end = after[i][state.inString ? 1 : 0];
    state.level += end.level;
    state.inString = end.inString;
  }
}

void indentRange(const SlotTexts& slots, const LayoutPlan& plan,
                 const LayoutRange& range, json::Indenter& out) {
  if (!range.part) {
    indentSlots(slots, range.from, range.to, out);
    return;
  }
  if (range.partFrom == 0) {
    if (range.from != 0) out.put(",");
    out.put(slotPrefix);
  }
  out.resume(range.state);
  visitRange(plan.chunksOf(range), range.partFrom, range.partFrom + range.bytes,
             [&](std::string_view text) {
               if (!out.overflowed()) out.take(text);
             });
}

Result<void> writeInOrder(const OrderedRanges& ranges, std::size_t threads,
                          std::uint64_t atMost, const PieceWriter& write) {
  enum class State { waiting, ready, ownThread };
  struct Indented {
    State state = State::waiting;
    std::string text;
  };
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Indented> indented(ranges.count);
  std::vector<std::string> spare;
  std::size_t next = 0;       // the next range to indent
  std::size_t writing = 0;    // the range the writer waits for or writes
  std::uint64_t pending = 0;  // buffers' room taken, indented or being so
  bool stop = false;

  const auto indentRanges = [&] {
    std::unique_lock<std::mutex> locked(lock);
    for (;;) {
      changed.wait(locked, [&] {
        return stop || next == ranges.count || ranges.room(next) == 0 ||
               pending == 0 || pending + ranges.room(next) <= atMost;
      });
      if (stop || next == ranges.count) return;
      const std::size_t number = next++;
      const std::uint64_t room = ranges.room(number);
      if (room == 0) {
        indented[number].state = State::ownThread;
        changed.notify_all();
        continue;
      }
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
        ranges.indent(number, out);
        out.flush();
        fits = !out.overflowed();
      } catch (const std::exception&) {
        // Out of memory: the writer indents the range as it writes it,
        // which takes no buffer.
        fits = false;
      }
      locked.lock();
      if (fits) {
        indented[number].text = std::move(text);
        indented[number].state = State::ready;
      } else {
        indented[number].state = State::ownThread;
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
  struct Helpers {
    std::function<void()> stop;
    std::vector<std::thread> threads;
    ~Helpers() {
      stop();
      for (std::thread& thread : threads) thread.join();
    }
  } helpers{stopAll, {}};
  try {
    for (std::size_t i = 0; i < threads; ++i) {
      helpers.threads.emplace_back(indentRanges);
    }
  } catch (const std::exception&) {
    // Fewer threads than asked for: the writer indents what none takes.
  }
  Result<void> written;
  json::Indenter direct([&](std::string_view piece) {
    if (written) written = write(piece);
  });
  for (; written && writing < ranges.count; ++writing) {
    std::unique_lock<std::mutex> locked(lock);
    if (helpers.threads.empty() && next == writing) {
      ++next;
      indented[writing].state = State::ownThread;
    }
    changed.wait(locked,
                 [&] { return indented[writing].state != State::waiting; });
    if (indented[writing].state == State::ownThread) {
      locked.unlock();
      ranges.indent(writing, direct);
      direct.flush();
      continue;
    }
    std::string text = std::move(indented[writing].text);
    locked.unlock();
    written = write(text);
    locked.lock();
    pending -= ranges.room(writing);
    if (spare.size() < threads) spare.push_back(std::move(text));
    changed.notify_all();
  }
  return written;
}

}  // namespace jsonbatch::job
