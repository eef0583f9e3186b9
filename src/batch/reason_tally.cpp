/*
 * Counts failure reasons under shortened keys in one mutex-guarded map, then ranks a copy of it,
 * so sorting does not hold up threads that are counting.
 */
#include "batch/reason_tally.h"

#include <algorithm>

namespace jsonbatch::batch {

namespace {

constexpr std::size_t kLongestKey = 200;
constexpr std::size_t kMostKeys = 4096;
constexpr std::string_view kOtherReasons = "other reasons";

// The first line, cut where a UTF-8 character begins.
std::string_view keyOf(std::string_view reason) {
  std::string_view key = reason.substr(0, reason.find('\n'));
  if (key.size() <= kLongestKey) return key;
  std::size_t end = kLongestKey;
  // Index 200 exists, as the key is longer than that. Bytes of the form 10xxxxxx continue a
  // character: with a two-byte one at 199 and 200, the cut moves back to 199.
  while (end > 0 && (static_cast<unsigned char>(key[end]) & 0xC0) == 0x80) {
    --end;
  }
  return key.substr(0, end);
}

}  // namespace

void ReasonTally::count(std::string_view reason) {
  const std::string_view key = keyOf(reason);
  const std::lock_guard<std::mutex> locked(lock_);
  auto found = counts_.find(key);
  if (found == counts_.end()) {
    // Reasons already held keep their own counts when the map is full; new ones share the fallback
    // key, which can become entry 4097.
    found = counts_.size() < kMostKeys
                ? counts_.emplace(std::string(key), 0).first
                : counts_.try_emplace(std::string(kOtherReasons), 0).first;
  }
  ++found->second;
}

std::vector<std::pair<std::string, std::size_t>> ReasonTally::mostFrequent(
    std::size_t most) const {
  std::vector<std::pair<std::string, std::size_t>> all;
  {
    const std::lock_guard<std::mutex> locked(lock_);
    all.assign(counts_.begin(), counts_.end());
  }
  // Ties need the text, as the map's own order is unspecified.
  const auto before = [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  };
  const std::size_t kept = std::min(most, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<long>(kept),
                    all.end(), before);
  all.resize(kept);
  return all;
}

}  // namespace jsonbatch::batch
