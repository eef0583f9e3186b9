#include <sys/mman.h>

#include <cstdlib>
#include <memory>

#include "platform/memory.h"

namespace jsonbatch::platform {

char* allocateLargeBlock(std::size_t size) {
  if (size % kLargeBlockUnit != 0) return static_cast<char*>(std::malloc(size));
  // Mapped with a unit to spare, and what lies outside the aligned
  // block given back at once: an aligned allocation from malloc keeps the
  // spare part, which doubles the address space of a 2 MB block, and the
  // memory a limit on it allows a run.
  void* mapped = ::mmap(nullptr, size + kLargeBlockUnit, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  // Cannot fail: the mapping holds a whole unit to spare.
  void* aligned = mapped;
  std::size_t space = size + kLargeBlockUnit;
  std::align(kLargeBlockUnit, size, aligned, space);
  const std::size_t before = size + kLargeBlockUnit - space;
  if (before != 0) ::munmap(mapped, before);
  ::munmap(static_cast<char*>(aligned) + size, space - size);
  // No advice to back it by huge pages: the system's own policy decides.
  // Asked for, a huge page fresh to the process cost from 0.4 to 10 ms a
  // megabyte to fault in on a virtual machine whose host takes back freed
  // memory, against 0.6 ms for small pages, and where the kernel defrags
  // for advised memory only, a fault may wait for it.
  return static_cast<char*>(aligned);
}

void freeLargeBlock(char* bytes, std::size_t size) noexcept {
  if (bytes == nullptr) return;
  if (size % kLargeBlockUnit != 0) {
    std::free(bytes);
  } else {
    ::munmap(bytes, size);
  }
}

}  // namespace jsonbatch::platform
