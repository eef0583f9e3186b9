#pragma once

// Memory for the large buffers of a run, taken from the system in the way
// that suits it.

#include <cstddef>

namespace jsonbatch::platform {

// The unit of the blocks to be mapped by themselves: a size that is a
// multiple of it is aligned to it, so that a system that backs memory by
// huge pages of its own accord can (nothing asks it to), and takes no more
// address space than its size.
inline constexpr std::size_t kLargeBlockUnit = std::size_t{2} << 20;

// Memory for large buffers that live as long as an answer or a run, a
// multiple of kLargeBlockUnit mapped by itself and given back to the
// system when freed, any other size from the heap. nullptr when there is
// no memory; release with freeLargeBlock, giving the same size.
char* allocateLargeBlock(std::size_t size);
void freeLargeBlock(char* bytes, std::size_t size) noexcept;

}  // namespace jsonbatch::platform
