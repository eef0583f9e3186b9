#pragma once

// Memory for the large buffers of a run, taken from the system in the way
// that suits it.

#include <cstddef>

namespace jsonbatch::platform {

// Memory for large buffers that live as long as a run: a size that is a
// multiple of 2 MB is aligned to it, so that a system that backs memory by
// huge pages of its own accord can, and takes no more address space than
// its size. nullptr when there is no
// memory; release with freeLargeBlock, giving the same size.
char* allocateLargeBlock(std::size_t size);
void freeLargeBlock(char* bytes, std::size_t size) noexcept;

}  // namespace jsonbatch::platform
