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
constexpr std::string_view slotLead = "\n\t\t";
constexpr std::string_view resultClosing = "\n\t]\n}";
constexpr std::string_view emptyResult = "{\n\t\"data\": []\n}";

// Lays out the slots [from, to), each after its lead, into `out`.
void layOutSlots(const SlotTexts& slots, std::size_t from, std::size_t to,
                 json::Indenter& out) {
  for (std::size_t index = from; index < to && !out.overflowed(); ++index) {
    if (index != 0) out.put(",");
    out.put(slotLead);
    const SlotText slot = slots.at(index);
    if (!slot.filled) {
      out.put("null");
      continue;
    }
    out.setLevel(slotDepth);
    slot.visit([&](std::string_view run) { out.take(run); });
  }
}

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

// Adds the parts of the large slot `index` of `bytes` to `plan`. False,
// and nothing added, when there is no memory to gather its runs in.
bool addParts(LayoutPlan& plan, const SlotText& slot, std::size_t index,
              std::uint64_t bytes, const LayoutSizes& sizes) {
  std::vector<LayoutRun>& runs = plan.runs;
  std::vector<SlotRun>& slotRuns = plan.slotRuns;
  const std::size_t runsBefore = runs.size();
  const std::size_t slotRunsBefore = slotRuns.size();
  try {
    std::uint64_t offset = 0;
    slot.visit([&](std::string_view text) {
      slotRuns.push_back({offset, text});
      offset += text.size();
    });
    LayoutRun part;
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
        const std::uint64_t cut = part.partFrom + sizes.partBytes;
        if (offset < cut) {
          const auto step = static_cast<std::size_t>(
              std::min<std::uint64_t>(text.size(), cut - offset));
          offset += step;
          last = text[step - 1];
          text.remove_prefix(step);
        } else if (last != '\\' && last != '{' && last != '[') {
          part.bytes = offset - part.partFrom;
          part.ownThread = part.bytes > sizes.laidOutApart;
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
    part.ownThread = part.bytes > sizes.laidOutApart;
    runs.push_back(part);
    return true;
  } catch (const std::exception&) {
    runs.resize(runsBefore);
    slotRuns.resize(slotRunsBefore);
    return false;
  }
}

// The result laid out on `threads` threads besides the caller's: the slots
// are cut into runs, laid out on threads of their own into buffers, and
// written by the caller's thread in order as each run is ready.
Result<void> writeInParallel(const SlotTexts& slots, const PieceWriter& write,
                             std::size_t threads, const LayoutSizes& sizes) {
  LayoutPlan plan = planLayout(slots, threads, sizes);
  findPartStates(plan, threads);
  if (Result<void> opened = write(resultOpening); !opened) return opened;
  OrderedRuns ordered;
  ordered.count = plan.runs.size();
  // Room for a run's layout: what indentation usually makes of it, and a
  // little more; past it the run is left to the writer.
  ordered.room = [&](std::size_t number) -> std::uint64_t {
    const LayoutRun& run = plan.runs[number];
    if (run.ownThread) return 0;
    return 2 * run.bytes + (std::uint64_t{64} << 10);
  };
  ordered.layOut = [&](std::size_t number, json::Indenter& out) {
    layOutRun(slots, plan, plan.runs[number], out);
  };
  if (Result<void> written =
          writeInOrder(ordered, threads, sizes.laidOutAtMost, write);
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
    slots.at(0).visit([&](std::string_view run) { out.take(run); });
    out.flush();
    return written;
  }
  out.put(resultOpening);
  // A megabyte of slots at a time, so that a failed write ends the writing
  // soon.
  for (std::size_t index = 0; written && index < count; ++index) {
    layOutSlots(slots, index, index + 1, out);
  }
  out.put(resultClosing);
  out.flush();
  return written;
}

LayoutPlan planLayout(const SlotTexts& slots, std::size_t threads,
                      const LayoutSizes& sizes) {
  LayoutPlan plan;
  std::vector<LayoutRun>& runs = plan.runs;
  const bool inParts = threads >= sizes.partsFrom;
  const std::size_t count = slots.count();
  for (std::size_t index = 0; index < count; ++index) {
    const SlotText slot = slots.at(index);
    const std::uint64_t bytes = slot.size();
    if (bytes > sizes.laidOutApart) {
      if (!inParts || !addParts(plan, slot, index, bytes, sizes)) {
        LayoutRun whole;
        whole.from = index;
        whole.to = index + 1;
        whole.bytes = bytes;
        whole.ownThread = true;
        runs.push_back(whole);
      }
      continue;
    }
    if (runs.empty() || runs.back().part || runs.back().ownThread ||
        runs.back().bytes >= sizes.runBytes) {
      LayoutRun run;
      run.from = index;
      runs.push_back(run);
    }
    runs.back().to = index + 1;
    runs.back().bytes += bytes;
  }
  return plan;
}

void findPartStates(LayoutPlan& plan, std::size_t threads) {
  std::vector<LayoutRun>& runs = plan.runs;
  std::vector<std::size_t> parts;
  for (std::size_t number = 0; number < runs.size(); ++number) {
    if (runs[number].part) parts.push_back(number);
  }
  // From outside a string, and from inside, for each part.
  std::vector<std::array<json::LayoutState, 2>> after(parts.size());
  runAtOnce(parts.size(), threads, [&](std::size_t i) {
    const LayoutRun& part = runs[parts[i]];
    json::LayoutState outside;
    json::LayoutState inside;
    inside.inString = true;
    visitRange(plan.runsOf(part), part.partFrom, part.partFrom + part.bytes,
               [&](std::string_view text) {
                 outside = json::layoutStateAfter(outside, text);
                 inside = json::layoutStateAfter(inside, text);
               });
    after[i] = {outside, inside};
  });
  json::LayoutState state;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    LayoutRun& part = runs[parts[i]];
    if (part.partFrom == 0) state = json::LayoutState{slotDepth};
    part.state = state;
    // Levels counted from 0 on each part, in unsigned steps that wrap, and
    // added to the level at its start.
    const json::LayoutState& end = after[i][state.inString ? 1 : 0];
    state.level += end.level;
    state.inString = end.inString;
  }
}

void layOutRun(const SlotTexts& slots, const LayoutPlan& plan,
               const LayoutRun& run, json::Indenter& out) {
  if (!run.part) {
    layOutSlots(slots, run.from, run.to, out);
    return;
  }
  if (run.partFrom == 0) {
    if (run.from != 0) out.put(",");
    out.put(slotLead);
  }
  out.resume(run.state);
  visitRange(plan.runsOf(run), run.partFrom, run.partFrom + run.bytes,
             [&](std::string_view text) {
               if (!out.overflowed()) out.take(text);
             });
}

Result<void> writeInOrder(const OrderedRuns& runs, std::size_t threads,
                          std::uint64_t atMost, const PieceWriter& write) {
  enum class State { waiting, ready, ownThread };
  struct Laid {
    State state = State::waiting;
    std::string text;
  };
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Laid> laid(runs.count);
  std::vector<std::string> spare;
  std::size_t next = 0;       // the next run to lay out
  std::size_t writing = 0;    // the run the writer waits for or writes
  std::uint64_t pending = 0;  // buffers' room taken, laid out or being so
  bool stop = false;

  const auto layOutRuns = [&] {
    std::unique_lock<std::mutex> locked(lock);
    for (;;) {
      changed.wait(locked, [&] {
        return stop || next == runs.count || runs.room(next) == 0 ||
               pending == 0 || pending + runs.room(next) <= atMost;
      });
      if (stop || next == runs.count) return;
      const std::size_t number = next++;
      const std::uint64_t room = runs.room(number);
      if (room == 0) {
        laid[number].state = State::ownThread;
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
        runs.layOut(number, out);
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
  Result<void> written;
  json::Indenter direct([&](std::string_view piece) {
    if (written) written = write(piece);
  });
  for (; written && writing < runs.count; ++writing) {
    std::unique_lock<std::mutex> locked(lock);
    if (layers.threads.empty() && next == writing) {
      ++next;
      laid[writing].state = State::ownThread;
    }
    changed.wait(locked, [&] { return laid[writing].state != State::waiting; });
    if (laid[writing].state == State::ownThread) {
      locked.unlock();
      runs.layOut(writing, direct);
      direct.flush();
      continue;
    }
    std::string text = std::move(laid[writing].text);
    locked.unlock();
    written = write(text);
    locked.lock();
    pending -= runs.room(writing);
    if (spare.size() < threads) spare.push_back(std::move(text));
    changed.notify_all();
  }
  return written;
}

}  // namespace jsonbatch::job
