#pragma once

// What tells one job file's bytes from another's.

#include <cstdint>
#include <string_view>

namespace jsonbatch::job {

// A job file's size and a 128-bit hash of its bytes (XXH3): an edit of
// data.json changes it, and a journal of the run names the job by it.
struct JobDigest {
  std::uint64_t size = 0;
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  bool operator==(const JobDigest&) const = default;
};

JobDigest digestOf(std::string_view jobText);

}  // namespace jsonbatch::job
