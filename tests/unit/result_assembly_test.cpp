// The run keeps slots as text and joins them at the end; the joined text must
// be exactly what writing the whole result record gives.

#include "batch/result_assembly.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "job/job_file.h"
#include "job/json_reader.h"

namespace jsonbatch::batch {
namespace {

json::Value parsed(std::string_view text) {
  Result<json::Value> value = json::readJson(text);
  EXPECT_TRUE(value);
  return value ? *value : json::Value();
}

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
      record.data.assign(all.begin(),
                         all.begin() + static_cast<std::ptrdiff_t>(count));
      Result<std::string> expected = job::resultText(record, origResp);
      ASSERT_TRUE(expected);

      // Filled out of order and one twice: the first answer stays.
      ResultSlots slots(count, origResp);
      for (std::size_t index = count; index-- > 0;) {
        slots.fill(index, record.data[index]);
      }
      if (count != 0) slots.fill(0, job::Slot(parsed("\"late\"")));
      ASSERT_TRUE(slots.allFilled());
      Result<std::string> joined = slots.finish();
      ASSERT_TRUE(joined);
      EXPECT_EQ(*joined, *expected) << "origResp " << origResp << ", " << count;
    }
  }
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
  slots.fill(0, job::Slot(json::Value(1.0 / 0.0)));
  slots.fill(1, job::Slot(parsed("1")));
  EXPECT_FALSE(slots.finish());
}

}  // namespace
}  // namespace jsonbatch::batch
