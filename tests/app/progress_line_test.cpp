#include "app/progress_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace jsonbatch::app {
namespace {

using Clock = ProgressLine::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// One reading of a run of 500 elements, with an error record for each full hundred filled: 140
// filled gives 1 error, 500 gives 5.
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

// For tests that read only what text() or summary() returns.
void ignore(std::string_view) {}

// `text` drawn over a line of `before` characters: from its start, with
// blanks over what is left of the other.
std::string over(const std::string& text, std::size_t before) {
  // Sizes are unsigned: without the comparison, a text longer than the line before would wrap
  // round to a huge count of blanks.
  return "\r" + text +
         std::string(before > text.size() ? before - text.size() : 0, ' ');
}

TEST(ProgressLine, TellsCountsRateLimitAndTime) {
  const Clock::time_point start{};
  std::vector<std::string> drawn;
  ProgressLine line([&](std::string_view text) { drawn.emplace_back(text); },
                    120, start);
  line.show(progress(0, 0, 50), start);
  line.show(progress(40, 40, 50), start + milliseconds(100));  // too soon
  // 200 answers in 2 seconds make 100/s, but the time left goes by elements filled: 140 in 2
  // seconds is 70 a second, and the 360 still open take 5.1 seconds, shown as 0:05.
  line.show(progress(140, 200, 50), start + seconds(2));
  // A halving shows at once, and for a few seconds.
  line.show(progress(150, 210, 25, 50), start + seconds(2) + milliseconds(1));
  // This reading no longer carries halvedFrom, yet "50 -> 25" is still expected: the line itself
  // remembers the halving for a while. By the next reading, an hour on, it is gone.
  line.show(progress(420, 400, 25), start + seconds(4));
  line.show(progress(500, 480, 25), start + seconds(3661));
  // The second call has nothing to wipe and draws nothing, which makes six drawings: five of the
  // six readings and one wipe.
  line.clear();
  line.clear();
  ASSERT_EQ(drawn.size(), 6u);
  EXPECT_EQ(drawn[0],
            "\r0:00 0% 0/500 filled, 7 in flight, limit 50, 0/s, 0 errors, "
            "pass 2");
  // The time left once a second of filling is seen, at that rate.
  EXPECT_EQ(drawn[1],
            "\r0:02 28% 140/500 filled, 7 in flight, limit 50, 100/s, 0:05 "
            "left, 1 error, pass 2");
  EXPECT_EQ(drawn[2],
            "\r0:02 30% 150/500 filled, 7 in flight, limit 50 -> 25, 105/s, "
            "0:04 left, 1 error, pass 2");
  const std::string fourth =
      "0:04 84% 420/500 filled, 7 in flight, limit 50 -> 25, 100/s, 0:00 "
      "left, 4 errors, pass 2";
  EXPECT_EQ(drawn[3], "\r" + fourth);
  // The rate counts the last seconds only; a shorter line blanks the rest.
  const std::string fifth =
      "1:01:01 100% 500/500 filled, 7 in flight, limit 25, 0/s, 5 errors, "
      "pass 2";
  EXPECT_EQ(drawn[4], over(fifth, fourth.size()));
  // Blanks over the text last drawn, padding aside.
  EXPECT_EQ(drawn[5], "\r" + std::string(fifth.size(), ' ') + "\r");
}

// The least useful parts go first, whole; the clock and the share done
// stay.
TEST(ProgressLine, FitsTheTerminalDroppingTheLeastUsefulPartsFirst) {
  // The text has to stay under the width, not just reach it. In full it has 88 characters; at 80,
  // leaving out the pass still gives exactly 80, so the rate goes too. At 60, leaving out what is
  // in flight gives exactly 60, so the limit goes as well.
  const struct {
    std::size_t width;
    std::string line;
  } cases[] = {
      {100,
       "0:02 40% 200/500 filled, 7 in flight, limit 50 -> 25, 100/s, 0:06 "
       "left, 2 errors, pass 2"},
      {80,
       "0:02 40% 200/500 filled, 7 in flight, limit 50 -> 25, 0:06 left, "
       "2 errors"},
      {60, "0:02 40% 200/500 filled, 0:06 left, 2 errors"},
      {40, "0:02 40% 200/500 filled, 0:06 left"},
      {30, "0:02 40% 200/500 filled"},
      {20, "0:02 40%"},
  };
  const Clock::time_point start{};
  for (const auto& c : cases) {
    ProgressLine line(ignore, c.width, start);
    // The result is dropped on purpose: this call gives the earlier reading that the next one
    // measures its rate and time left against.
    line.text(progress(100, 100, 50), start);
    const std::string text =
        line.text(progress(200, 300, 25, 50), start + seconds(2));
    EXPECT_EQ(text, c.line) << c.width;
    EXPECT_LT(text.size(), c.width);
  }
}

TEST(ProgressLine, WhileStoppingSaysSoAndWhatAnotherCtrlCDoes) {
  const Clock::time_point start{};
  std::vector<std::string> drawn;
  ProgressLine line([&](std::string_view text) { drawn.emplace_back(text); },
                    120, start);
  batch::RunProgress stopping = progress(200, 300, 25);
  line.show(stopping, start);
  // Drawn at once, however soon after the last drawing.
  stopping.stopping = 1;
  line.show(stopping, start + milliseconds(1));
  stopping.stopping = 2;
  line.show(stopping, start + milliseconds(2));
  ASSERT_EQ(drawn.size(), 3u);
  const std::string second =
      "0:00 40% stopping: 7 in flight, Ctrl-C again abandons them, 200/500 "
      "filled, 2 errors";
  // The size less one leaves out the carriage return. This text is longer than the first and needs
  // no blanks; the third, with 75 characters over 84, needs 9.
  EXPECT_EQ(drawn[1], over(second, drawn[0].size() - 1));
  EXPECT_EQ(drawn[2], over("0:00 40% stopping: what was in flight is given "
                           "up, 200/500 filled, 2 errors",
                           second.size()));

  stopping.stopping = 1;
  // The text up to the Ctrl-C hint has 58 characters and fits in 60 columns once the counts are
  // dropped; at 40 the hint goes too, which leaves 30.
  for (const auto& [width, text] :
       {std::pair<std::size_t, std::string>{
            60, "0:05 40% stopping: 7 in flight, Ctrl-C again abandons them"},
        {40, "0:05 40% stopping: 7 in flight"}}) {
    ProgressLine narrow(ignore, width, start);
    EXPECT_EQ(narrow.text(stopping, start + seconds(5)), text);
  }
}

// A run whose numbers add up: 773 answers and 227 records make 1000 elements, and the reasons'
// counts of 180, 46 and 1 make the 227.
batch::RunEnd finishedRun() {
  batch::RunEnd end;
  end.elements = 1000;
  end.answers = 773;
  end.records = 227;
  end.reasons = {{"Post \"http://127.0.0.1:8080/v1\": EOF", 180},
                 {"Result is empty", 46},
                 // A service's words cannot act on the terminal.
                 {"bad \x1b[31mred\xc2\x9b text", 1}};
  end.firstLimit = 8;
  end.limit = 4;
  end.resultPath = "/base/job/result.json";
  end.resultWritten = true;
  return end;
}

TEST(ProgressLine, EndsWithASummaryThatStays) {
  const Clock::time_point start{};
  std::string drawn;
  ProgressLine line([&](std::string_view text) { drawn += text; }, 120, start);
  line.show(progress(499, 499, 25, 50), start);
  const std::size_t lineLength = drawn.size() - 1;
  drawn.clear();
  line.finish(finishedRun(), start + seconds(102));
  EXPECT_EQ(drawn, over("1:42 done: 1000 elements, 773 answers, 227 error "
                        "records, limit 8 -> 4",
                        lineLength) +
                       "\n"
                       "  180  Post \"http://127.0.0.1:8080/v1\": EOF\n"
                       "   46  Result is empty\n"
                       "    1  bad ?[31mred? text\n"
                       "result: /base/job/result.json\n");
  // Nothing is left to wipe.
  drawn.clear();
  line.clear();
  EXPECT_EQ(drawn, "");

  // Nor can a job's name.
  batch::RunEnd named = finishedRun();
  named.resultPath = "/base/job\x1b]0;title\x07/result.json";
  const std::string shownName = line.summary(named, start + seconds(102));
  EXPECT_TRUE(
      shownName.ends_with("\nresult: /base/job?]0;title?/result.json\n"))
      << shownName;

  // A narrow terminal cuts the reasons, not the counts.
  ProgressLine narrow(ignore, 30, start);
  const std::string summary =
      narrow.summary(finishedRun(), start + seconds(102));
  EXPECT_NE(summary.find("\n  180  Post \"http://127.0....\n"),
            std::string::npos)
      << summary;
}

// The elements a run did not finish hold error records in result.json, and
// are counted among them, and named.
TEST(ProgressLine, AnInterruptedRunSaysWhatItDidNotSend) {
  batch::RunEnd end = finishedRun();
  end.interruption = "SIGINT";
  end.answers = 120;
  end.records = 880;
  end.givenUp = 4;
  end.reasons = {{"Not sent: the run was interrupted", 873},
                 {"Interrupted in flight: the service may have received the "
                  "request",
                  4},
                 {"Result is empty", 3}};
  end.passes.stopped = true;
  end.passes.notSent = 873;
  end.passes.abandoned = 4;
  end.limit = 8;
  end.resultWritten = false;
  ProgressLine line(ignore, 120, Clock::time_point{});
  EXPECT_EQ(line.summary(end, Clock::time_point{} + seconds(3)),
            "0:03 interrupted by SIGINT: 1000 elements, 120 answers, 880 error "
            "records (4 given up in flight, 873 not sent)\n"
            "  873  Not sent: the run was interrupted\n"
            "    4  Interrupted in flight: the service may have received the "
            "request\n"
            "    3  Result is empty\n"
            "result.json was not written: see errors.log\n");

  // Carried on from a run that died with POSTs in flight, which get
  // records of their own.
  end.interruption.clear();
  end.passes = {};
  end.answers = 995;
  end.records = 5;
  end.givenUp = 5;
  end.reasons = {};
  const std::string summary =
      line.summary(end, Clock::time_point{} + seconds(3));
  EXPECT_EQ(
      summary.substr(0, summary.find('\n')),
      "0:03 done: 1000 elements, 995 answers, 5 error records (5 given up "
      "in flight)");
}

// A run that paces itself shows its rate and refusals, what it waits for
// while the service asked it to, and how much was refused and waited for.
TEST(ProgressLine, APacedRunTellsItsRateRefusalsAndPauses) {
  const Clock::time_point start{};
  ProgressLine line(ignore, 160, start);
  batch::RunProgress paced = progress(100, 100, 6);
  paced.paced = true;
  paced.rate = 4.51;
  paced.refused = 12;
  EXPECT_EQ(line.text(paced, start),
            "0:00 20% 100/500 filled, 7 in flight, limit 6, rate 4.51/s, 0/s, "
            "1 error, 12 refused, pass 2");
  paced.pausedFor = milliseconds(2300);
  EXPECT_EQ(line.text(paced, start + milliseconds(10)),
            "0:00 20% waiting 3 s, as the service asked, 100/500 filled, 7 in "
            "flight, limit 6, rate 4.51/s, 0/s, 1 error, 12 refused, pass 2");
  // Narrow, the pause is the last part but the counts to go.
  ProgressLine narrow(ignore, 50, start);
  EXPECT_EQ(narrow.text(paced, start),
            "0:00 20% waiting 3 s, as the service asked");

  batch::RunEnd end = finishedRun();
  end.paced = true;
  end.passes.refused = 31;
  end.passes.waited = milliseconds(64500);
  const std::string summary = line.summary(end, start + seconds(102));
  EXPECT_EQ(summary.substr(0, summary.find('\n')),
            "1:42 done: 1000 elements, 773 answers, 227 error records, limit "
            "8 -> 4, 31 refused, waited 1:04");
}

TEST(ProgressLine, NamesTheMembersThatMatchNoFieldOnOneLine) {
  std::string drawn;
  ProgressLine line([&](std::string_view text) { drawn += text; }, 80,
                    Clock::time_point{});
  line.hint({"conPool", "baseUrl"});
  EXPECT_EQ(drawn,
            "data.json members that match no field, ignored: \"conPool\", "
            "\"baseUrl\"\n");

  drawn.clear();
  line.hint({"conPool", "baseUrl", "a\nname", "x", "y", "z"});
  // With "and 4 more" the line has 79 characters, one under the width, so no third name fits. The
  // name with a newline in it is among those only counted.
  EXPECT_EQ(drawn,
            "data.json members that match no field, ignored: \"conPool\", "
            "\"baseUrl\" and 4 more\n");
}

}  // namespace
}  // namespace jsonbatch::app
