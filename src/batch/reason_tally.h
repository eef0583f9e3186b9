#pragma once

// The reasons of a run's error records, counted as the records are made:
// how a person learns what went wrong most often without reading
// result.json, which holds the records themselves.

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace jsonbatch::batch {

class ReasonTally {
 public:
  // Counts one record. Reasons are told apart by their first line, up to a
  // line's worth of it; past a few thousand different ones the rest count
  // together as "other reasons", so that the tally stays small however
  // varied the failures. Safe on several threads at once.
  void count(std::string_view reason);

  // At most `most` reasons with their counts, the most frequent first,
  // equal counts in the order of their texts.
  std::vector<std::pair<std::string, std::size_t>> mostFrequent(
      std::size_t most) const;

 private:
  // Looked up by the reason's view, not a copy of it.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  mutable std::mutex lock_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> counts_;
};

}  // namespace jsonbatch::batch
