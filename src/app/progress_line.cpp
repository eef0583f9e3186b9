#include "app/progress_line.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "platform/console.h"

namespace jsonbatch::app {

namespace {

constexpr auto kRedrawEvery = std::chrono::milliseconds(200);
constexpr auto kRateWindow = std::chrono::seconds(5);
// Before this much of the window has passed, a rate says little about the
// time left.
constexpr auto kRateKnown = std::chrono::seconds(1);
constexpr auto kHalvingShown = std::chrono::seconds(3);

// Hours appear only from 3600 seconds on: 75 gives "1:15", 3675 gives "1:01:15".
std::string clock(std::chrono::seconds seconds) {
  const auto count = seconds.count();
  if (count >= 3600) {
    return fmt::format("{}:{:02}:{:02}", count / 3600, count / 60 % 60,
                       count % 60);
  }
  return fmt::format("{}:{:02}", count / 60, count % 60);
}

std::string clockSince(std::chrono::steady_clock::time_point start,
                       std::chrono::steady_clock::time_point now) {
  return clock(std::chrono::duration_cast<std::chrono::seconds>(now - start));
}

std::string counted(std::size_t count, std::string_view what) {
  return fmt::format("{} {}{}", count, what, count == 1 ? "" : "s");
}

// A part of the line; when the line does not fit, the parts of the lowest
// rank go first, so that a narrow terminal still shows what matters most.
struct Part {
  std::string text;
  int rank = 0;
};

// The prefix, then the parts in their order, as many as fit in `room`.
std::string fitted(const std::string& prefix, std::vector<Part> parts,
                   std::size_t room) {
  for (;;) {
    std::string line = prefix;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      line += i == 0 ? " " : ", ";
      line += parts[i].text;
    }
    if (line.size() <= room) return line;
    if (parts.empty()) {
      line.resize(room);
      return line;
    }
    parts.erase(std::min_element(
        parts.begin(), parts.end(),
        [](const Part& a, const Part& b) { return a.rank < b.rank; }));
  }
}

// Text from a service or a job file, made safe to show: control characters
// (escape sequences among them, in their 7-bit and their UTF-8 forms)
// would act on the terminal rather than be seen.
std::string shown(std::string_view text) {
  std::string safe;
  safe.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8; both bytes become a single '?'. C2 A9 falls
    // through and is kept.
    if (byte == 0xC2 && i + 1 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      safe += '?';
      ++i;
    } else if (byte < 0x20 || byte == 0x7F) {
      safe += '?';
    } else {
      safe += static_cast<char>(byte);
    }
  }
  return safe;
}

// `text` cut to `room` bytes at a character's start, "..." marking the cut.
std::string cutTo(std::string text, std::size_t room) {
  if (text.size() <= room) return text;
  if (room < 4) return text.substr(0, room);
  // Three bytes are kept for the dots. text[end] is the first byte dropped; while it continues a
  // character, the cut moves back so that the whole character goes. With room 10 and a two-byte
  // character at 6 and 7, end moves from 7 to 6.
  std::size_t end = room - 3;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  text.resize(end);
  return text + "...";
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
  samples_.push_back({now, progress.answered, progress.filled});
  while (samples_.size() > 2 && now - samples_.front().at > kRateWindow) {
    samples_.pop_front();
  }
  const Sample& first = samples_.front();
  const auto window = now - first.at;
  const double seconds = std::chrono::duration<double>(window).count();
  const double rate =
      seconds > 0.1
          ? static_cast<double>(progress.answered - first.answered) / seconds
          : 0.0;
  const double fillRate =
      seconds > 0.1
          ? static_cast<double>(progress.filled - first.filled) / seconds
          : 0.0;

  const std::size_t percent =
      progress.elements == 0 ? 100 : progress.filled * 100 / progress.elements;
  const std::string prefix =
      fmt::format("{} {}%", clockSince(start_, now), percent);
  const std::string filled =
      fmt::format("{}/{} filled", progress.filled, progress.elements);
  const std::string errors = counted(progress.records, "error");
  std::vector<Part> parts;
  if (progress.stopping == 1) {
    parts.push_back(
        {fmt::format("stopping: {} in flight", progress.inFlight), 9});
    if (progress.inFlight != 0) {
      parts.push_back({"Ctrl-C again abandons them", 8});
    }
    parts.push_back({filled, 6});
    parts.push_back({errors, 4});
  } else if (progress.stopping >= 2) {
    parts.push_back({"stopping: what was in flight is given up", 9});
    parts.push_back({filled, 6});
    parts.push_back({errors, 4});
  } else {
    if (progress.pausedFor.count() > 0) {
      parts.push_back({fmt::format("waiting {} s, as the service asked",
                                   (progress.pausedFor.count() + 999) / 1000),
                       9});
    }
    parts.push_back({filled, 6});
    parts.push_back({fmt::format("{} in flight", progress.inFlight), 2});
    parts.push_back(
        {halvedFrom_ != 0 && now - halvedAt_ < kHalvingShown
             ? fmt::format("limit {} -> {}", halvedFrom_, progress.limit)
             : fmt::format("limit {}", progress.limit),
         3});
    if (progress.paced && progress.rate > 0) {
      parts.push_back({fmt::format("rate {:.3g}/s", progress.rate), 3});
    }
    parts.push_back({fmt::format("{:.0f}/s", rate), 1});
    if (window >= kRateKnown && fillRate > 0 &&
        progress.filled < progress.elements) {
      const double left =
          static_cast<double>(progress.elements - progress.filled) / fillRate;
      parts.push_back(
          {clock(std::chrono::seconds(static_cast<std::int64_t>(left))) +
               " left",
           5});
    }
    parts.push_back({errors, 4});
    if (progress.paced) {
      parts.push_back({fmt::format("{} refused", progress.refused), 4});
    }
    parts.push_back({fmt::format("pass {}", progress.passes), 0});
  }
  return fitted(prefix, std::move(parts), width_ > 1 ? width_ - 1 : 1);
}

void ProgressLine::show(const batch::RunProgress& progress,
                        Clock::time_point now) {
  // A halving must get through whatever the time, because text() has to record it; a change in
  // stopping is drawn at once too.
  if (progress.halvedFrom == 0 && progress.stopping == stoppingDrawn_ &&
      drawnLength_ != 0 && now - lastDrawn_ < kRedrawEvery) {
    return;
  }
  stoppingDrawn_ = progress.stopping;
  draw(text(progress, now));
  lastDrawn_ = now;
}

void ProgressLine::draw(std::string line) {
  // Taken before the padding, so that drawnLength_ counts text and not blanks: a line of 35 after
  // one of 40 gets 5 blanks, and the next needs padding only if shorter than 35.
  const std::size_t length = line.size();
  // Blanks over what is left of a longer line before; no escape sequences,
  // so that any terminal shows it.
  if (length < drawnLength_) line.append(drawnLength_ - length, ' ');
  line.insert(line.begin(), '\r');
  write_(line);
  drawnLength_ = length;
}

void ProgressLine::clear() {
  if (drawnLength_ == 0) return;
  // The two extra places hold the carriage returns: one goes to the line's start before the
  // blanks, the other returns there after them.
  std::string blank(drawnLength_ + 2, ' ');
  blank.front() = '\r';
  blank.back() = '\r';
  write_(blank);
  drawnLength_ = 0;
}

void ProgressLine::hint(const std::vector<std::string>& unknownMembers) {
  const std::size_t room = width_ > 1 ? width_ - 1 : 1;
  std::string line = "data.json members that match no field, ignored:";
  for (std::size_t i = 0; i < unknownMembers.size(); ++i) {
    std::string name =
        fmt::format("{}\"{}\"", i == 0 ? " " : ", ", shown(unknownMembers[i]));
    const std::size_t left = unknownMembers.size() - i - 1;
    const std::string more =
        left == 0 ? std::string() : fmt::format(" and {} more", left);
    // The first name is shown whatever its length; later ones while they
    // and a count of the rest fit.
    if (i != 0 && line.size() + name.size() + more.size() > room) {
      // Unlike `left`, this count includes the name that did not fit: if the third of five fails,
      // it says "and 3 more".
      line += fmt::format(" and {} more", unknownMembers.size() - i);
      break;
    }
    line += cutTo(std::move(name), room);
  }
  clear();
  write_(line + "\n");
}

std::string ProgressLine::summary(const batch::RunEnd& end,
                                  Clock::time_point now) const {
  std::string first = clockSince(start_, now);
  if (end.interruption.empty()) {
    first += " done: ";
  } else {
    first += fmt::format(" interrupted by {}: ", end.interruption);
  }
  first += counted(end.elements, "element") + ", " +
           counted(end.answers, "answer") + ", " +
           counted(end.records, "error record");
  // What the run did not finish is among the records, as in result.json.
  std::string unfinished;
  if (end.givenUp != 0) {
    unfinished = fmt::format("{} given up in flight", end.givenUp);
  }
  if (end.passes.stopped) {
    if (!unfinished.empty()) unfinished += ", ";
    unfinished += fmt::format("{} not sent", end.passes.notSent);
  }
  if (!unfinished.empty()) first += " (" + unfinished + ")";
  if (end.limit != end.firstLimit) {
    first += fmt::format(", limit {} -> {}", end.firstLimit, end.limit);
  }
  if (end.paced) {
    first += fmt::format(", {} refused, waited {}", end.passes.refused,
                         clock(std::chrono::duration_cast<std::chrono::seconds>(
                             end.passes.waited)));
  }
  std::string text = first + "\n";

  std::size_t digits = 1;
  for (const auto& [reason, count] : end.reasons) {
    digits = std::max(digits, fmt::formatted_size("{}", count));
  }
  const std::size_t room = width_ > 1 ? width_ - 1 : 1;
  for (const auto& [reason, count] : end.reasons) {
    std::string line = fmt::format("  {:>{}}  ", count, digits);
    line += shown(reason);
    text += cutTo(std::move(line), room) + "\n";
  }
  if (end.resultWritten) {
    // UTF-8 whatever the system's code page; the job's name in it is the
    // caller's, and must not act on the terminal either.
    const std::u8string path = end.resultPath.u8string();
    text += "result: " + shown(std::string(path.begin(), path.end())) + "\n";
  } else {
    text += "result.json was not written: see errors.log\n";
  }
  return text;
}

void ProgressLine::finish(const batch::RunEnd& end, Clock::time_point now) {
  const std::string text = summary(end, now);
  const std::size_t firstLength = text.find('\n');
  std::string drawn = text;
  // The first line goes over the progress line and blanks what is left of
  // it; the others come below.
  if (firstLength < drawnLength_) {
    // The blanks go in before the line feed, while the cursor is still on the old row: 30
    // characters over 40 get 10 blanks.
    drawn.insert(firstLength, drawnLength_ - firstLength, ' ');
  }
  write_("\r" + drawn);
  drawnLength_ = 0;
}

batch::ProgressWatcher watchOnTerminal(std::unique_ptr<ProgressLine>& line) {
  if (!platform::stderrIsTerminal()) return {};
  line = std::make_unique<ProgressLine>(
      [](std::string_view text) {
        platform::writeStream(platform::Stream::error, text);
      },
      platform::terminalColumns(), ProgressLine::Clock::now());
  return [shown = line.get()](const batch::RunProgress& progress) {
    shown->show(progress, ProgressLine::Clock::now());
  };
}

}  // namespace jsonbatch::app
