#include "platform/memory.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace jsonbatch {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Sizes of both kinds: taken from malloc, and mapped with the spare part
// given back. A block whose own pages went back with the spare part faults
// when its ends are written.
TEST(LargeBlock, HoldsItsWholeSize) {
  for (const std::size_t size :
       {std::size_t{1000}, 3 * kMiB, 2 * kMiB, 6 * kMiB}) {
    char* const block = platform::allocateLargeBlock(size);
    ASSERT_NE(block, nullptr) << size;
    block[0] = 'a';
    block[size - 1] = 'z';
    EXPECT_EQ(block[0], 'a') << size;
    EXPECT_EQ(block[size - 1], 'z') << size;
    platform::freeLargeBlock(block, size);
  }
  platform::freeLargeBlock(nullptr, 2 * kMiB);
}

#if !defined(_WIN32)
// Several blocks held at once, so that mappings which start at other
// addresses than a multiple of 2 MiB are among them.
TEST(LargeBlock, AMultipleOf2MiBIsAlignedToIt) {
  for (const std::size_t size : {2 * kMiB, 4 * kMiB}) {
    std::vector<char*> blocks;
    for (int i = 0; i < 8; ++i) {
      char* const block = platform::allocateLargeBlock(size);
      ASSERT_NE(block, nullptr) << size;
      blocks.push_back(block);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % (2 * kMiB), 0U)
          << size;
      block[size - 1] = 'z';
    }
    for (char* const block : blocks) platform::freeLargeBlock(block, size);
  }
}
#endif

}  // namespace
}  // namespace jsonbatch
