#include "app/progress_line.h"

#include <fmt/format.h>

#include <memory>

#include "platform/platform.h"

namespace jsonbatch::app {

namespace {

constexpr auto kRedrawEvery = std::chrono::milliseconds(200);
constexpr auto kRateWindow = std::chrono::seconds(5);
constexpr auto kHalvingShown = std::chrono::seconds(3);

std::string elapsed(std::chrono::seconds seconds) {
  const auto count = seconds.count();
  if (count >= 3600) {
    return fmt::format("{}:{:02}:{:02}", count / 3600, count / 60 % 60,
                       count % 60);
  }
  return fmt::format("{}:{:02}", count / 60, count % 60);
}

}  // namespace

ProgressLine::ProgressLine(Write write, std::size_t width,
                           Clock::time_point start)
    : write_(std::move(write)), width_(width), start_(start) {}

std::string ProgressLine::text(const batch::RunProgress& progress,
                               Clock::time_point now) {
  if (progress.halvedFrom != 0) {
    halvedFrom_ = progress.halvedFrom;
    halvedAt_ = now;
  }
  samples_.emplace_back(now, progress.answered);
  while (samples_.size() > 2 && now - samples_.front().first > kRateWindow) {
    samples_.pop_front();
  }
  const double seconds =
      std::chrono::duration<double>(now - samples_.front().first).count();
  const double rate =
      seconds > 0.1
          ? static_cast<double>(progress.answered - samples_.front().second) /
                seconds
          : 0.0;

  const std::string limit =
      halvedFrom_ != 0 && now - halvedAt_ < kHalvingShown
          ? fmt::format("limit {} -> {}", halvedFrom_, progress.limit)
          : fmt::format("limit {}", progress.limit);
  // The clock first: a narrow terminal cuts the end of the line.
  std::string line = fmt::format(
      "{} {}/{} filled, {} in flight, {}, {:.0f}/s, {} error{}, pass {}",
      elapsed(std::chrono::duration_cast<std::chrono::seconds>(now - start_)),
      progress.filled, progress.elements, progress.inFlight, limit, rate,
      progress.records, progress.records == 1 ? "" : "s", progress.passes);
  if (width_ > 1 && line.size() >= width_) line.resize(width_ - 1);
  return line;
}

void ProgressLine::show(const batch::RunProgress& progress,
                        Clock::time_point now) {
  if (progress.halvedFrom == 0 && drawnLength_ != 0 &&
      now - lastDrawn_ < kRedrawEvery) {
    return;
  }
  std::string line = text(progress, now);
  const std::size_t length = line.size();
  // Blanks over what is left of a longer line before; no escape sequences,
  // so that any terminal shows it.
  if (length < drawnLength_) line.append(drawnLength_ - length, ' ');
  line.insert(line.begin(), '\r');
  write_(line);
  drawnLength_ = length;
  lastDrawn_ = now;
}

void ProgressLine::clear() {
  if (drawnLength_ == 0) return;
  std::string blank(drawnLength_ + 2, ' ');
  blank.front() = '\r';
  blank.back() = '\r';
  write_(blank);
  drawnLength_ = 0;
}

batch::ProgressWatcher watchOnTerminal(std::unique_ptr<ProgressLine>& line) {
  if (!platform::stderrIsTerminal()) return {};
  line = std::make_unique<ProgressLine>(
      [](std::string_view text) {
        platform::writeStream(platform::Stream::kError, text);
      },
      platform::terminalColumns(), ProgressLine::Clock::now());
  return [shown = line.get()](const batch::RunProgress& progress) {
    shown->show(progress, ProgressLine::Clock::now());
  };
}

}  // namespace jsonbatch::app
