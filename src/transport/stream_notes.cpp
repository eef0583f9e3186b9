#include "transport/stream_notes.h"

#include <charconv>

namespace jsonbatch::transport {

namespace {

// libcurl 7.88's words, "recveived" as it spells it: the tests that run a
// service sending each of these would fail on a libcurl that words them
// otherwise.
constexpr std::string_view kStreamOpened = "Using Stream ID: ";
constexpr std::string_view kGoaway = "GOAWAY, error=";
constexpr std::string_view kGoawayLastStream = ", last_stream=";
constexpr std::string_view kRefused = "REFUSED_STREAM, retrying";

std::optional<std::uint32_t> numberAt(std::string_view text) {
  std::uint32_t number = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return number;
}

}  // namespace

void readStreamNote(StreamNotes& notes, std::string_view text) {
  if (text.starts_with(kStreamOpened)) {
    if (const auto id = numberAt(text.substr(kStreamOpened.size()))) {
      // A new attempt: what the last one met is behind it.
      notes.newAttempt();
      notes.streamId = *id;
    }
    return;
  }
  if (text.starts_with(kRefused)) {
    notes.refused = true;
    ++notes.refusals;
    return;
  }
  const std::size_t goaway = text.find(kGoaway);
  if (goaway == std::string_view::npos) return;
  const std::size_t last = text.find(kGoawayLastStream, goaway);
  if (last == std::string_view::npos) return;
  if (const auto id = numberAt(text.substr(last + kGoawayLastStream.size()))) {
    notes.goawayLastStream = *id;
  }
}

}  // namespace jsonbatch::transport
