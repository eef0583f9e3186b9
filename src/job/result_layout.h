#pragma once

// The text of result.json indented from the slots' compact texts: one tab
// per level, the slots in element order, on several threads when the
// result is large. The slots are read through SlotTexts, so that this
// knows nothing of how they are filled or kept.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "json/compact_text.h"

namespace jsonbatch::job {

// One slot's compact text as its keeper holds it: one span, or an answer's
// text kept as it was read.
struct SlotText {
  bool filled = false;
  std::string_view text;
  const json::CompactText* tree = nullptr;  // set: the text is its `root`
  json::TextPiece root;

  // Compact bytes: a tree's are those of its arena.
  std::uint64_t size() const { return tree ? tree->arena.size() : text.size(); }
  // Hands the text to `use(std::string_view)` in chunks.
  template <class Use>
  void visit(Use&& use) const {
    if (tree != nullptr) {
      tree->emit(root, use);
    } else if (!text.empty()) {
      use(text);
    }
  }
};

// What writing the result reads of the slots. Read from several threads at
// once, while nothing fills them any more.
class SlotTexts {
 public:
  virtual std::size_t count() const = 0;
  virtual SlotText at(std::size_t index) const = 0;

 protected:
  ~SlotTexts() = default;
};

using PieceWriter = std::function<Result<void>(std::string_view)>;

// The sizes, in compact bytes, the slots are split by; tests take small
// ones.
struct LayoutSizes {
  // A result smaller than this is indented by the writing thread alone:
  // threads would cost more than they save.
  std::uint64_t parallelFrom = std::uint64_t{4} << 20;
  // Slots indented by one thread at a time.
  std::uint64_t rangeBytes = std::uint64_t{256} << 10;
  // A slot larger than this is indented in parts of about partBytes, on
  // threads at once like ranges of slots, each from the indent state at
  // its start.
  std::uint64_t splitFrom = std::uint64_t{4} << 20;
  std::uint64_t partBytes = std::uint64_t{1} << 20;
  // Scanning the parts first costs about what indenting them does: worth
  // it only with this many threads to share both.
  std::size_t partsFrom = 4;
  // At most this much indented and not yet written.
  std::uint64_t heldAtMost = std::uint64_t{24} << 20;
};

// result.json's text, the result record {"data": [slots]}, or with
// `originalAnswer` slot 0 alone ("null" when there is none), handed to
// `write` in pieces of a megabyte or so, in order, so that the result is
// never held twice or joined into one string. A slot never filled is null.
// A large result is indented on `threads` threads besides the caller's,
// which alone calls `write`. A failure of `write` ends the writing.
Result<void> writeResult(const SlotTexts& slots, bool originalAnswer,
                         const PieceWriter& write, std::size_t threads = 0,
                         const LayoutSizes& sizes = {});

// ---------------------------------------------------------------------------
// The steps of writeResult with threads, each usable alone.

// A chunk of a large slot's compact text and where it begins in the slot.
struct SlotChunk {
  std::uint64_t at = 0;
  std::string_view text;
};

// What one thread indents at a time: the slots [from, to), or a part of
// the large slot `from`.
struct LayoutRange {
  std::size_t from = 0;
  std::size_t to = 0;
  std::uint64_t bytes = 0;  // compact
  // A part: the slot's bytes [partFrom, partFrom + bytes), indented from
  // `state`; the slot's text is the plan's chunks [chunksFrom, chunksTo).
  bool part = false;
  std::uint64_t partFrom = 0;
  json::IndentState state;
  std::size_t chunksFrom = 0;
  std::size_t chunksTo = 0;
  // Left to the writing thread, which indents it as it writes it: a large
  // slot not split into parts, or a part that found no place to end near
  // its size.
  bool ownThread = false;
};

struct LayoutPlan {
  std::vector<LayoutRange> ranges;
  // The chunks of the large slots' texts, gathered once, so that each part
  // is scanned and indented from its own first chunk, not from its slot's
  // start.
  std::vector<SlotChunk> chunks;

  std::span<const SlotChunk> chunksOf(const LayoutRange& part) const {
    return std::span<const SlotChunk>(chunks).subspan(
        part.chunksFrom, part.chunksTo - part.chunksFrom);
  }
};

// Splits the slots into ranges of consecutive slots of about
// sizes.rangeBytes, and, with at least sizes.partsFrom threads, each slot
// over sizes.splitFrom into parts, each ended after a byte that leaves
// neither an escape nor a bracket waiting, so that all a part's start needs
// besides its level is whether it lies in a string. A large slot whose
// chunks there is no memory to gather is left whole to the writing thread.
// The parts' states are left to findPartStates.
LayoutPlan planLayout(const SlotTexts& slots, std::size_t threads,
                      const LayoutSizes& sizes);

// Sets the indent state each part of `plan` starts in: where indenting its
// slot stands after the parts before it. Each part is first scanned on
// `threads` threads at once, both as if it began in a string and as if
// not; those before it then tell which it does.
void findPartStates(LayoutPlan& plan, std::size_t threads);

// Indents `range` of `plan` into `out`: each slot after its lead, a part
// from its state, the first part after its slot's lead.
void indentRange(const SlotTexts& slots, const LayoutPlan& plan,
                 const LayoutRange& range, json::Indenter& out);

// What writeInOrder indents: `count` ranges, each by `indent` into an
// Indenter with `room(number)` bytes at most. A range of no room, or whose
// indented text outgrows it, is indented by the writing thread straight
// into `write` when its turn comes.
struct OrderedRanges {
  std::size_t count = 0;
  std::function<std::uint64_t(std::size_t)> room;
  std::function<void(std::size_t, json::Indenter&)> indent;
};

// Indents the ranges on `threads` threads into buffers of their own and
// hands them to `write` from the caller's thread in order, as each is
// ready, with at most `atMost` bytes of buffers taken at once (one range's
// at least), so that writing never holds much beside the slots. The first
// failure of `write` ends it; the threads have ended when it returns.
Result<void> writeInOrder(const OrderedRanges& ranges, std::size_t threads,
                          std::uint64_t atMost, const PieceWriter& write);

}  // namespace jsonbatch::job
