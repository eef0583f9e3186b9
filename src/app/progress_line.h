#pragma once

// One line on a terminal that tells a person how a long run is going:
//   0:42 1200/5000 filled, 12 in flight, limit 25, 310/s, 3 errors, pass 2
// redrawn in place a few times a second, at once when the limit is halved
// ("limit 50 -> 25" for a few seconds), and wiped at the end. Only shown
// when standard error is a terminal: a caller that reads the streams sees
// nothing of it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "batch/run_passes.h"

namespace jsonbatch::app {

class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;
  using Write = std::function<void(std::string_view)>;

  // `width` is the terminal's, in columns; the line never reaches the last
  // one, so that it never wraps.
  ProgressLine(Write write, std::size_t width, Clock::time_point start);

  // Redraws when the last drawing is old enough, or the limit was halved.
  void show(const batch::RunProgress& progress, Clock::time_point now);
  // Wipes the line, if one was drawn, leaving the cursor where it began.
  void clear();

  // The text of the line, without redrawing: for tests and the drawing.
  std::string text(const batch::RunProgress& progress, Clock::time_point now);

 private:
  Write write_;
  std::size_t width_;
  Clock::time_point start_;
  Clock::time_point lastDrawn_{};
  std::size_t drawnLength_ = 0;
  // The last halving, shown for a while after it happened.
  std::int64_t halvedFrom_ = 0;
  Clock::time_point halvedAt_{};
  // Answers counted at recent moments, for a rate over the last seconds.
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
};

// A watcher that draws on standard error when it is a terminal; empty
// otherwise. `line` must outlive the run.
batch::ProgressWatcher watchOnTerminal(std::unique_ptr<ProgressLine>& line);

}  // namespace jsonbatch::app
