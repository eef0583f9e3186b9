// The run keeps slots as text and joins them at the end; the joined text must
// be exactly what writing the whole result record gives.

#include "batch/result_assembly.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "job/result_file.h"
#include "json/reader.h"

namespace jsonbatch::batch {
namespace {

// Text that does not parse marks the test as failed but does not stop it: the caller goes on with
// a default Value, so nothing here dereferences a failed Result.
json::Value parsed(std::string_view text) {
  Result<json::Value> value = json::readJson(text);
  EXPECT_TRUE(value);
  return value ? *value : json::Value();
}

// The samples mix answers with error records and cover what an encoder can get wrong: members out
// of name order, empty arrays, a newline, quotes and angle brackets inside strings, and a negative
// zero. The test below takes up to five of them, so removing one means lowering its largest count
// too.
std::vector<job::Slot> sampleSlots() {
  std::vector<job::Slot> slots;
  slots.emplace_back(parsed(R"({"b": [1, {"c": []}], "a": "x\ny"})"));
  slots.emplace_back(job::errorStruct{
      "429 Too Many Requests", "slow <down>", {{"/v1/x", R"([{"m":1}])"}}});
  slots.emplace_back(parsed("[]"));
  slots.emplace_back(job::errorStruct{"", "Post \"u\": EOF", {}});
  slots.emplace_back(parsed("-0"));
  return slots;
}

TEST(ResultSlots, JoinedTextEqualsTheWholeRecord) {
  for (bool origResp : {false, true}) {
    for (std::size_t count : {0u, 1u, 5u}) {
      std::vector<job::Slot> all = sampleSlots();
      job::resultStruct record;
      // Takes the first count samples: 0 gives an empty record, 1 the object alone, 5 the whole
      // list. A count above the list's size would run past its end.
      record.data.assign(all.begin(),
                         all.begin() + static_cast<std::ptrdiff_t>(count));
      Result<std::string> expected = job::resultText(record, origResp);
      ASSERT_TRUE(expected);

      // Filled out of order and one twice: the first answer stays.
      ResultSlots slots(count, origResp);
      // The test and the decrement are one step, so the unsigned index visits count - 1 down to 0
      // and never wraps. With 5 slots the order is 4, 3, 2, 1, 0, and with none the body does not
      // run.
      for (std::size_t index = count; index-- > 0;) {
        slots.fill(index, record.data[index]);
      }
      // Slot 0 already holds its answer here. The expected text was made without "late", so the
      // comparison fails if a second fill replaces the first.
      if (count != 0) slots.fill(0, job::Slot(parsed("\"late\"")));
      ASSERT_TRUE(slots.allFilled());
      Result<std::string> joined = slots.finish();
      ASSERT_TRUE(joined);
      EXPECT_EQ(*joined, *expected) << "origResp " << origResp << ", " << count;
    }
  }
}

// Writing in pieces gives the joined text exactly, whatever the slots'
// sizes: many small ones, ones larger than the blocks they are kept in,
// and slots never filled.
TEST(ResultSlots, PiecesJoinToTheSameText) {
  // One byte over 32 MiB (33,554,433 characters), before the quotes that encoding adds.
  const std::string huge((32u << 20) + 1, 'h');
  const std::string large(300000, 'l');
  struct Case {
    const char* name;
    std::vector<std::string> strings;  // each slot a string; "" stays open
    bool origResp;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 3000; ++i) many.push_back("element " + std::to_string(i));
  const Case cases[] = {
      {"many small", many, false},
      {"large ones", {large, "x", large, large, "y"}, false},
      {"larger than a block", {"a", huge, "b"}, false},
      {"open slots", {"", "a", "", large, ""}, false},
      {"original answer", {large, "ignored"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResultSlots slots(c.strings.size(), c.origResp);
    for (std::size_t index = 0; index < c.strings.size(); ++index) {
      if (!c.strings[index].empty()) {
        slots.fill(index, job::Slot(json::Value(c.strings[index])));
      }
    }
    std::string pieces;
    std::size_t count = 0;
    Result<void> written =
        slots.finish([&](std::string_view piece) -> Result<void> {
          pieces += piece;
          ++count;
          return {};
        });
    ASSERT_TRUE(written);
    // The same slots are finished a second time, so writing in pieces must leave their text in
    // place.
    Result<std::string> joined = slots.finish();
    ASSERT_TRUE(joined);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a mismatch, tens
    // of megabytes in the largest case.
    EXPECT_TRUE(pieces == *joined);

    job::resultStruct record;
    for (const std::string& text : c.strings) {
      // A default Slot stands in the record for an index that was never filled, keeping the later
      // elements at their positions.
      record.data.push_back(text.empty() ? job::Slot()
                                         : job::Slot(json::Value(text)));
    }
    Result<std::string> expected = job::resultText(record, c.origResp);
    ASSERT_TRUE(expected);
    EXPECT_TRUE(*joined == *expected);
  }
}

TEST(ResultSlots, AWriterFailureEndsTheWriting) {
  ResultSlots slots(3, false);
  for (std::size_t index = 0; index < 3; ++index) {
    slots.fill(index, job::Slot(json::Value(double(index))));
  }
  std::size_t calls = 0;
  Result<void> written = slots.finish([&](std::string_view) -> Result<void> {
    // The first piece is accepted and the second refused. A final count of exactly 2 shows both
    // that the text came in more than one piece and that no piece followed the refusal.
    if (++calls == 2) return fail("disk full");
    return {};
  });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text, "disk full");
  EXPECT_EQ(calls, 2u);
}

TEST(ResultSlots, OpenIndexesShrinkAsSlotsFill) {
  ResultSlots slots(4, false);
  slots.fill(2, job::Slot(parsed("1")));
  slots.fill(9, job::Slot(parsed("1")));  // past the end: ignored
  EXPECT_EQ(slots.openIndexes(), (std::vector<std::size_t>{0, 1, 3}));
  EXPECT_FALSE(slots.allFilled());
}

TEST(ResultSlots, ASlotThatCannotBeEncodedFailsTheWhole) {
  ResultSlots slots(2, false);
  // Dividing by zero gives infinity, which JSON has no number for. The fill itself reports nothing
  // here; the failure shows in finish and encodingFailure, even though slot 1 is good.
  slots.fill(0, job::Slot(json::Value(1.0 / 0.0)));
  slots.fill(1, job::Slot(parsed("1")));
  EXPECT_FALSE(slots.finish());
  ASSERT_TRUE(slots.encodingFailure());
  bool wrote = false;
  EXPECT_FALSE(slots.finish([&](std::string_view) -> Result<void> {
    wrote = true;
    return {};
  }));
  EXPECT_FALSE(wrote) << "nothing is written when a slot failed";
}

}  // namespace
}  // namespace jsonbatch::batch
