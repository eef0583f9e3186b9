#include <cstdlib>

#include "platform/memory.h"

namespace jsonbatch::platform {

char* allocateLargeBlock(std::size_t size) {
  // Huge pages need a privilege a program does not have by default, and an
  // aligned allocation would commit its alignment twice over: plain memory.
  return static_cast<char*>(std::malloc(size));
}

void freeLargeBlock(char* bytes, std::size_t) noexcept { std::free(bytes); }

}  // namespace jsonbatch::platform
