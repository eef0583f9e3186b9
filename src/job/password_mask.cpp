#include "job/password_mask.h"

#include <fmt/format.h>

#include <algorithm>

#include "job/caseless_names.h"

namespace jsonbatch::job {

namespace {

// A scan of a text that may not parse: quoted strings, and what stands
// after a member's colon.
class SecretScan {
 public:
  explicit SecretScan(std::string_view text) : text_(text) {}

  std::vector<Secret> run() {
    std::size_t open = text_.find('"');
    while (open != std::string_view::npos) {
      const std::size_t close = endOfString(open);
      std::size_t next = close + 1;
      const std::string_view name = text_.substr(open + 1, close - open - 1);
      const std::size_t colon = skipSpace(next);
      if (colon < text_.size() && text_[colon] == ':') {
        const std::size_t value = skipSpace(colon + 1);
        next = std::max(next, member(name, value));
      }
      open =
          next < text_.size() ? text_.find('"', next) : std::string_view::npos;
    }
    return std::move(secrets_);
  }

 private:
  // Notes the secrets of the member `name` whose value starts at `value`;
  // where the scan goes on, or 0 to go on after the name.
  std::size_t member(std::string_view name, std::size_t value) {
    if (value >= text_.size()) return 0;
    const bool quoted = text_[value] == '"';
    if (sameIgnoringCase(name, "password") && quoted) {
      const std::size_t end = endOfString(value);
      note(value + 1, end);
      return end + 1;
    }
    if (sameIgnoringCase(name, "base_Url") && quoted) {
      const std::size_t end = endOfString(value);
      const std::string_view address = text_.substr(value + 1, end - value - 1);
      const std::size_t scheme = address.find("://");
      const std::size_t authority =
          scheme == std::string_view::npos ? 0 : scheme + 3;
      // A password may hold a "/" that nobody escaped: everything up to
      // the last "@" goes, rather than a part of the password staying.
      const std::size_t at = address.rfind('@');
      if (at != std::string_view::npos && at > authority) {
        note(value + 1 + authority, value + 1 + at);
      }
      return end + 1;
    }
    if (sameIgnoringCase(name, "headers") &&
        (text_[value] == '{' || text_[value] == '[')) {
      return container(value);
    }
    return 0;
  }

  // Notes every value in the object or list that opens at `start`, member
  // names aside; returns where it closes, or the end of a text cut short.
  std::size_t container(std::size_t start) {
    int depth = 0;
    for (std::size_t at = start; at < text_.size();) {
      const char c = text_[at];
      if (c == '"') {
        const std::size_t end = endOfString(at);
        const std::size_t after = skipSpace(end + 1);
        if (after >= text_.size() || text_[after] != ':') note(at + 1, end);
        at = end + 1;
        continue;
      }
      if (c == ':') {
        // A value left unquoted ("X-Api-Key": k-123) is what a file that
        // is not JSON is likely to hold.
        const std::size_t value = skipSpace(at + 1);
        if (value < text_.size() &&
            std::string_view("\"{[").find(text_[value]) ==
                std::string_view::npos) {
          std::size_t end = text_.find_first_of(",}]\r\n", value);
          if (end == std::string_view::npos) end = text_.size();
          std::size_t last = end;
          while (last > value &&
                 (text_[last - 1] == ' ' || text_[last - 1] == '\t')) {
            --last;
          }
          note(value, last);
          at = end;
          continue;
        }
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return at + 1;
      }
      ++at;
    }
    return text_.size();
  }

  // Where the quoted text starting at `open` ends: at its closing quote, or
  // at the end of a text cut short.
  std::size_t endOfString(std::size_t open) const {
    std::size_t at = open + 1;
    while (at < text_.size() && text_[at] != '"') {
      at += text_[at] == '\\' ? std::size_t{2} : std::size_t{1};
    }
    return std::min(at, text_.size());
  }

  std::size_t skipSpace(std::size_t at) const {
    while (at < text_.size() && std::string_view(" \t\r\n").find(text_[at]) !=
                                    std::string_view::npos) {
      ++at;
    }
    return at;
  }

  void note(std::size_t begin, std::size_t end) {
    secrets_.push_back(Secret{begin, std::min(end, text_.size())});
  }

  std::string_view text_;
  std::vector<Secret> secrets_;
};

}  // namespace

std::vector<Secret> findSecrets(std::string_view text) {
  return SecretScan(text).run();
}

std::string maskSecrets(std::string_view text, std::span<const Secret> secrets,
                        std::size_t from, std::size_t to) {
  std::string masked;
  std::size_t copied = from;
  // The first that ends in the range, or is an empty one at its start.
  auto secret = std::lower_bound(
      secrets.begin(), secrets.end(), from,
      [](const Secret& s, std::size_t at) { return s.end < at; });
  for (; secret != secrets.end() && secret->begin < to; ++secret) {
    if (secret->end == from && secret->begin != secret->end) continue;
    const std::size_t begin = std::max(secret->begin, from);
    masked.append(text.substr(copied, begin - copied));
    masked.append("***");
    copied = std::min(secret->end, to);
  }
  masked.append(text.substr(copied, to - copied));
  return masked;
}

std::string maskSecrets(std::string_view text) {
  return maskSecrets(text, findSecrets(text), 0, text.size());
}

namespace {

// Of a large text, its start shows what the job is; the bytes around the
// fault show what is wrong.
constexpr std::size_t kShownStart = std::size_t{16} << 10;
constexpr std::size_t kAroundFault = std::size_t{2} << 10;

// `at` moved back to where a UTF-8 character starts, so that no character
// is cut in two; invalid bytes move it no more than a character would.
std::size_t characterStart(std::string_view text, std::size_t at) {
  for (int back = 0; back < 3 && at > 0 && at < text.size() &&
                     (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
       ++back) {
    --at;
  }
  return at;
}

std::string leftOut(std::size_t bytes) {
  return fmt::format("\n[... {} bytes left out ...]\n", bytes);
}

}  // namespace

std::string shownJobText(std::string_view text, std::uint64_t faultAt,
                         std::string_view words) {
  const std::vector<Secret> secrets = findSecrets(text);
  if (text.size() <= kShownWhole) {
    return maskSecrets(text, secrets, 0, text.size());
  }
  // A file of tens of megabytes with one stray comma would otherwise be
  // written whole to the log and to the console on every run.
  const std::size_t fault =
      static_cast<std::size_t>(std::min<std::uint64_t>(faultAt, text.size()));
  const std::size_t startEnd = characterStart(text, kShownStart);
  const std::size_t aroundBegin = std::max(
      startEnd,
      characterStart(text, fault > kAroundFault ? fault - kAroundFault : 0));
  const std::size_t aroundEnd = std::max(
      aroundBegin,
      characterStart(text, std::min(text.size(), fault + kAroundFault)));
  std::string shown = maskSecrets(text, secrets, 0, startEnd);
  if (aroundBegin > startEnd) shown += leftOut(aroundBegin - startEnd);
  shown += maskSecrets(text, secrets, aroundBegin, aroundEnd);
  shown += aroundEnd < text.size() ? leftOut(text.size() - aroundEnd) : "\n";
  shown +=
      fmt::format("[{} bytes in all, shown in part: {}]", text.size(), words);
  return shown;
}

}  // namespace jsonbatch::job
