#pragma once

// What a person at a terminal sees of a run, on standard error:
//   0:42 1200/5000 filled (24%), 12 in flight, limit 25, 310/s, 0:12 left,
//   3 errors, pass 2
// on one line, redrawn in place a few times a second, at once when the
// limit is halved ("limit 50 -> 25" for a few seconds) or the run is asked
// to stop; a run that paces itself also shows its rate, the refusals so far
// and, while the service asked it to, "waiting 3 s, as the service asked";
// a line naming the job's members that match no field, before the run; and
// at the end, in place of the line, a summary that stays. Only
// shown when standard error is a terminal: a caller that reads the streams
// sees nothing of it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "batch/job_run.h"
#include "batch/run_passes.h"

namespace jsonbatch::app {

class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;
  using Write = std::function<void(std::string_view)>;

  // `width` is the terminal's, in columns; the line never reaches the last
  // one, so that it never wraps.
  ProgressLine(Write write, std::size_t width, Clock::time_point start);

  // Redraws when the last drawing is old enough, the limit was halved, or
  // the run began to stop.
  void show(const batch::RunProgress& progress, Clock::time_point now);
  // Wipes the line, if one was drawn, leaving the cursor where it began.
  void clear();
  // One line naming the job's members that match no field.
  void hint(const std::vector<std::string>& unknownMembers);
  // Replaces the line by the summary of the run, which stays.
  void finish(const batch::RunEnd& end, Clock::time_point now);

  // The text of the line, without redrawing: for tests and the drawing.
  std::string text(const batch::RunProgress& progress, Clock::time_point now);
  // The text of the summary, each line ended by a line break.
  std::string summary(const batch::RunEnd& end, Clock::time_point now) const;

 private:
  struct Sample {
    Clock::time_point at;
    std::uint64_t answered = 0;
    std::size_t filled = 0;
  };

  // `text` drawn over the line, padded over what is left of the last one.
  void draw(std::string text);

  Write write_;
  std::size_t width_;
  Clock::time_point start_;
  Clock::time_point lastDrawn_{};
  std::size_t drawnLength_ = 0;
  int stoppingDrawn_ = 0;
  // The last halving, shown for a while after it happened.
  std::int64_t halvedFrom_ = 0;
  Clock::time_point halvedAt_{};
  // Counts at recent moments, for rates over the last seconds.
  std::deque<Sample> samples_;
};

// A watcher that draws on standard error when it is a terminal; empty
// otherwise. `line` must outlive the run.
batch::ProgressWatcher watchOnTerminal(std::unique_ptr<ProgressLine>& line);

}  // namespace jsonbatch::app
