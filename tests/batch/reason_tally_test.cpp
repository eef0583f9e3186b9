#include "batch/reason_tally.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace jsonbatch::batch {
namespace {

using Counts = std::vector<std::pair<std::string, std::size_t>>;

TEST(ReasonTally, GroupsByFirstLineMostFrequentFirst) {
  ReasonTally tally;
  for (const char* reason :
       {"EOF", "Result is empty", "EOF", "n is missing\nvalue_error.missing",
        "n is missing\ntype_error", "b", "a", "EOF"}) {
    tally.count(reason);
  }
  EXPECT_EQ(tally.mostFrequent(10), (Counts{{"EOF", 3},
                                            {"n is missing", 2},
                                            {"Result is empty", 1},
                                            {"a", 1},
                                            {"b", 1}}));
  EXPECT_EQ(tally.mostFrequent(2), (Counts{{"EOF", 3}, {"n is missing", 2}}));
  EXPECT_TRUE(ReasonTally().mostFrequent(5).empty());
}

// A service's text can be of any length and variety; the tally stays small.
TEST(ReasonTally, StaysSmallWhateverTheReasons) {
  ReasonTally tally;
  // Two bytes of "é" straddle the cut: it falls before them.
  const std::string longReason = std::string(199, 'x') + "\xc3\xa9" + "tail";
  tally.count(longReason);
  tally.count(longReason + " and more");
  const Counts longOne = tally.mostFrequent(1);
  ASSERT_EQ(longOne.size(), 1u);
  EXPECT_EQ(longOne[0],
            (std::pair<std::string, std::size_t>{std::string(199, 'x'), 2}));

  for (int i = 0; i < 5000; ++i) tally.count("reason " + std::to_string(i));
  const Counts all = tally.mostFrequent(10000);
  EXPECT_LE(all.size(), 4097u);
  EXPECT_EQ(all.front().first, "other reasons");
  std::size_t total = 0;
  for (const auto& [reason, count] : all) total += count;
  EXPECT_EQ(total, 5002u);
}

TEST(ReasonTally, CountsFromSeveralThreadsAtOnce) {
  ReasonTally tally;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&tally, t] {
      for (int i = 0; i < 2000; ++i) {
        tally.count(i % 2 == 0 ? "even" : "odd " + std::to_string(t));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const Counts counts = tally.mostFrequent(1);
  EXPECT_EQ(counts, (Counts{{"even", 4000}}));
}

}  // namespace
}  // namespace jsonbatch::batch
