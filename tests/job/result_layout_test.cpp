// result.json is indented from the slots' compact texts in steps: the plan
// of ranges and parts, the indent state each part starts in, and the
// writing of what threads indented in element order.

#include "job/result_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "json/text_reader.h"

namespace jsonbatch::job {
namespace {

// Slots held as a test writes them: a plain text, an answer read into a
// tree (whose text comes in many chunks, its members put in order), or a
// slot never filled.
class FakeSlots final : public SlotTexts {
 public:
  void addText(std::string text) {
    Slot& slot = slots_.emplace_back();
    slot.filled = true;
    slot.text = std::move(text);
  }
  void addRead(std::string_view answer) {
    json::TextReader reader;
    reader.reset();
    reader.write(answer);
    Result<json::TextDocument> read = reader.finish();
    ASSERT_TRUE(read) << read.error().text;
    Slot& slot = slots_.emplace_back();
    slot.filled = true;
    slot.read = std::move(*read);
    slot.isRead = true;
  }
  void addOpen() { slots_.emplace_back(); }

  std::size_t count() const override { return slots_.size(); }
  SlotText at(std::size_t index) const override {
    const Slot& slot = slots_[index];
    SlotText text;
    text.filled = slot.filled;
    if (slot.isRead) {
      text.tree = &slot.read.text;
      text.root = slot.read.root;
    } else {
      text.text = slot.text;
    }
    return text;
  }

 private:
  struct Slot {
    bool filled = false;
    std::string text;
    bool isRead = false;
    json::TextDocument read;
  };
  std::deque<Slot> slots_;
};

std::string quoted(std::size_t size) {
  return "\"" + std::string(size - 2, 'a') + "\"";
}

// A range as "[from,to) bytes", a part as "slot@offset+bytes", with
// " own" for one left to the writer.
std::string describe(const LayoutRange& range) {
  std::string text =
      range.part
          ? std::to_string(range.from) + "@" + std::to_string(range.partFrom) +
                "+" + std::to_string(range.bytes)
          : "[" + std::to_string(range.from) + "," + std::to_string(range.to) +
                ") " + std::to_string(range.bytes);
  return range.ownThread ? text + " own" : text;
}

TEST(PlanLayout, SplitsSlotsIntoRangesAndLargeSlotsIntoParts) {
  LayoutSizes sizes;
  sizes.rangeBytes = 10;
  sizes.splitFrom = 8;
  sizes.partBytes = 4;
  sizes.partsFrom = 4;
  struct Case {
    const char* name;
    std::vector<std::string> texts;  // "" stays open
    std::size_t threads;
    std::vector<std::string> ranges;
  };
  const std::string deep = std::string(6, '[') + "1" + std::string(6, ']');
  const Case cases[] = {
      {"small slots fill a range to its size",
       {quoted(3), quoted(3), quoted(3), quoted(3), quoted(3)},
       4,
       {"[0,4) 12", "[4,5) 3"}},
      {"open slots take no bytes",
       {"", quoted(5), "", quoted(5), ""},
       4,
       {"[0,4) 10", "[4,5) 0"}},
      {"a slot of the size split from is not split",
       {quoted(8), quoted(3)},
       4,
       {"[0,2) 11"}},
      {"too few threads: a large slot goes whole to the writer",
       {quoted(3), quoted(13), quoted(3)},
       3,
       {"[0,1) 3", "[1,2) 13 own", "[2,3) 3"}},
      {"a large slot in parts of about the part's size",
       {quoted(3), quoted(13), quoted(3)},
       4,
       {"[0,1) 3", "1@0+4", "1@4+4", "1@8+4", "1@12+1", "[2,3) 3"}},
      {"a part goes on past a bracket or an escape",
       {deep, R"(["a\"bc","e"])"},
       4,
       {"0@0+7", "0@7+4", "0@11+2", "1@0+5", "1@5+4", "1@9+4"}},
      {"a part that finds no end near its size is the writer's",
       {std::string(12, '[') + std::string(12, ']')},
       4,
       {"0@0+13 own", "0@13+4", "0@17+4", "0@21+3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSlots slots;
    for (const std::string& text : c.texts) {
      if (text.empty()) {
        slots.addOpen();
      } else {
        slots.addText(text);
      }
    }
    const LayoutPlan plan = planLayout(slots, c.threads, sizes);
    std::vector<std::string> ranges;
    for (const LayoutRange& range : plan.ranges)
      ranges.push_back(describe(range));
    EXPECT_EQ(ranges, c.ranges);
  }
}

// Each range of `plan` indented alone, as the threads do, and joined.
std::string indentedApart(const FakeSlots& slots, const LayoutPlan& plan) {
  std::string text;
  for (const LayoutRange& range : plan.ranges) {
    json::Indenter out(text);
    indentRange(slots, plan, range, out);
    out.flush();
  }
  return text;
}

// A large slot indented part by part, each part from the state found for
// it, gives the text it gives indented whole, wherever the parts are split:
// in strings of quotes, backslashes and brackets, among empty containers,
// deep down, in objects whose members were put in order.
TEST(FindPartStates, PartsIndentedFromTheirStatesJoinToTheWholeSlot) {
  const char* const answers[] = {
      R"({"z": [], "q": "\"]}\\[{\"", "a": {"b": [{}, [[]], "\\\\"]}})",
      R"([[[[{"k": [1, {"z": "x,y:{"}], "e": {}}]]], "\u2028\\", [{}]])",
      R"({"b": {"d": {"f": [true, null, -1.5e3]}, "c": ""}, "a": "]["})",
  };
  for (const char* answer : answers) {
    SCOPED_TRACE(answer);
    FakeSlots slots;
    slots.addText("1");
    slots.addRead(answer);
    slots.addRead(answer);
    LayoutSizes whole;
    whole.partsFrom = 100;
    whole.splitFrom = 0;
    const std::string expected =
        indentedApart(slots, planLayout(slots, 8, whole));
    for (std::uint64_t partBytes = 1; partBytes <= 9; ++partBytes) {
      for (const std::size_t threads : {std::size_t{4}, std::size_t{7}}) {
        SCOPED_TRACE(partBytes);
        LayoutSizes sizes;
        sizes.splitFrom = 0;
        sizes.partBytes = partBytes;
        LayoutPlan plan = planLayout(slots, threads, sizes);
        ASSERT_GT(plan.ranges.size(), 3U);
        findPartStates(plan, threads);
        EXPECT_EQ(indentedApart(slots, plan), expected);
      }
    }
  }
}

std::string writtenInOrder(const OrderedRanges& ranges, std::size_t threads,
                           std::uint64_t atMost) {
  std::string text;
  Result<void> written =
      writeInOrder(ranges, threads, atMost, [&](std::string_view piece) {
        text += piece;
        return Result<void>();
      });
  EXPECT_TRUE(written);
  return text;
}

// Threads finish out of order: the first range ends last, after the others
// and after one the writer indents itself, and one that outgrows its
// room; the text is still in order.
TEST(WriteInOrder, WritesRangesInOrderWhateverOrderTheyAreIndentedIn) {
  const std::vector<std::string> texts = {"zero;",  "one;",  "two;",
                                          "three;", "four;", "five;"};
  const std::vector<std::uint64_t> rooms = {4096, 4096, 0, 4096, 2, 4096};
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::size_t> finished;
  OrderedRanges ranges;
  ranges.count = texts.size();
  ranges.room = [&](std::size_t number) { return rooms[number]; };
  ranges.indent = [&](std::size_t number, json::Indenter& out) {
    std::unique_lock<std::mutex> locked(lock);
    if (number == 0) {
      changed.wait(locked, [&] {
        return std::find(finished.begin(), finished.end(), 5) != finished.end();
      });
    }
    out.put(texts[number]);
    finished.push_back(number);
    changed.notify_all();
  };
  EXPECT_EQ(writtenInOrder(ranges, 3, std::uint64_t{1} << 20),
            "zero;one;two;three;four;five;");
  const auto zero = std::find(finished.begin(), finished.end(), 0);
  const auto five = std::find(finished.begin(), finished.end(), 5);
  ASSERT_NE(zero, finished.end());
  EXPECT_LT(five, zero);
}

// With room for one range's buffer at most, a range is indented only once
// the one before is written; with no threads at all the writer indents
// each.
TEST(WriteInOrder, HoldsNoMoreThanItsBoundAndNeedsNoThread) {
  std::size_t started = 0;
  std::size_t writes = 0;
  std::mutex lock;
  OrderedRanges ranges;
  ranges.count = 8;
  ranges.room = [](std::size_t) { return std::uint64_t{4096}; };
  ranges.indent = [&](std::size_t number, json::Indenter& out) {
    {
      const std::lock_guard<std::mutex> locked(lock);
      ++started;
      EXPECT_LE(started - writes, 1U);
    }
    out.put(std::to_string(number));
  };
  for (const std::size_t threads : {std::size_t{0}, std::size_t{4}}) {
    SCOPED_TRACE(threads);
    started = 0;
    writes = 0;
    std::string text;
    Result<void> written =
        writeInOrder(ranges, threads, 4096, [&](std::string_view piece) {
          const std::lock_guard<std::mutex> locked(lock);
          ++writes;
          text += piece;
          return Result<void>();
        });
    ASSERT_TRUE(written);
    EXPECT_EQ(text, "01234567");
  }
}

TEST(WriteInOrder, TheFirstFailedWriteEndsIt) {
  OrderedRanges ranges;
  ranges.count = 50;
  ranges.room = [](std::size_t number) {
    return number % 3 == 0 ? 0 : std::uint64_t{4096};
  };
  ranges.indent = [](std::size_t number, json::Indenter& out) {
    out.put(std::to_string(number) + ";");
  };
  for (const std::size_t threads : {std::size_t{0}, std::size_t{5}}) {
    SCOPED_TRACE(threads);
    std::string text;
    Result<void> written =
        writeInOrder(ranges, threads, 8192, [&](std::string_view piece) {
          if (piece == "4;") return Result<void>(fail("disk full"));
          text += piece;
          return Result<void>();
        });
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text, "disk full");
    EXPECT_EQ(text, "0;1;2;3;");
  }
}

// The whole result indented on threads, with sizes small enough that
// ranges, parts and ranges left to the writer all come about, is the text one
// thread gives.
TEST(WriteResult, ThreadsGiveTheTextOfOneThread) {
  FakeSlots slots;
  slots.addText("1");
  slots.addOpen();
  slots.addRead(R"({"b": [{}, "[\\\"]"], "a": {"c": [[[]]]}})");
  slots.addText(std::string(30, '[') + std::string(30, ']'));
  for (int i = 0; i < 40; ++i) slots.addText(std::to_string(i));
  slots.addRead(R"(["x", {"z": 1, "y": [2, {}]}])");
  const auto text = [&](std::size_t threads, const LayoutSizes& sizes) {
    std::string out;
    Result<void> written = writeResult(
        slots, false,
        [&](std::string_view piece) {
          out += piece;
          return Result<void>();
        },
        threads, sizes);
    EXPECT_TRUE(written);
    return out;
  };
  const std::string alone = text(0, {});
  EXPECT_EQ(alone.substr(0, 19), "{\n\t\"data\": [\n\t\t1,\n\t");
  LayoutSizes sizes;
  sizes.parallelFrom = 0;
  sizes.rangeBytes = 5;
  sizes.splitFrom = 12;
  sizes.partBytes = 3;
  sizes.heldAtMost = 300;
  for (const std::size_t threads :
       {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{8}}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(text(threads, sizes), alone);
  }
}

}  // namespace
}  // namespace jsonbatch::job
