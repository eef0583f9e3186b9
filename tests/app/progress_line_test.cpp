#include "app/progress_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace jsonbatch::app {
namespace {

using Clock = ProgressLine::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

batch::RunProgress progress(std::size_t filled, std::uint64_t answered,
                            std::int64_t limit, std::int64_t halvedFrom = 0) {
  batch::RunProgress p;
  p.elements = 500;
  p.filled = filled;
  p.records = filled / 100;
  p.inFlight = 7;
  p.answered = answered;
  p.limit = limit;
  p.passes = 2;
  p.halvedFrom = halvedFrom;
  return p;
}

TEST(ProgressLine, TellsCountsRateLimitAndTime) {
  const Clock::time_point start{};
  std::vector<std::string> drawn;
  ProgressLine line([&](std::string_view text) { drawn.emplace_back(text); },
                    120, start);
  line.show(progress(0, 0, 50), start);
  line.show(progress(40, 40, 50), start + milliseconds(100));  // too soon
  line.show(progress(140, 200, 50), start + seconds(2));
  // A halving shows at once, and for a few seconds.
  line.show(progress(150, 210, 25, 50), start + seconds(2) + milliseconds(1));
  line.show(progress(420, 400, 25), start + seconds(4));
  line.show(progress(500, 480, 25), start + seconds(3661));
  line.clear();
  line.clear();
  ASSERT_EQ(drawn.size(), 6u);
  EXPECT_EQ(
      drawn[0],
      "\r0:00 0/500 filled, 7 in flight, limit 50, 0/s, 0 errors, pass 2");
  EXPECT_EQ(drawn[1],
            "\r0:02 140/500 filled, 7 in flight, limit 50, 100/s, 1 error, "
            "pass 2");
  EXPECT_EQ(drawn[2],
            "\r0:02 150/500 filled, 7 in flight, limit 50 -> 25, 105/s, 1 "
            "error, pass 2");
  EXPECT_EQ(drawn[3],
            "\r0:04 420/500 filled, 7 in flight, limit 50 -> 25, 100/s, 4 "
            "errors, pass 2");
  // The rate counts the last seconds only; a shorter line blanks the rest.
  EXPECT_EQ(drawn[4],
            "\r1:01:01 500/500 filled, 7 in flight, limit 25, 0/s, 5 errors, "
            "pass 2     ");
  // Blanks over the text last drawn, padding aside.
  EXPECT_EQ(drawn[5], "\r" + std::string(drawn[4].size() - 6, ' ') + "\r");
}

TEST(ProgressLine, NeverReachesTheLastColumn) {
  std::string drawn;
  ProgressLine line([&](std::string_view text) { drawn = text; }, 30,
                    Clock::time_point{});
  line.show(progress(1, 1, 8), Clock::time_point{});
  EXPECT_EQ(drawn, "\r0:00 1/500 filled, 7 in fligh");
}

}  // namespace
}  // namespace jsonbatch::app
