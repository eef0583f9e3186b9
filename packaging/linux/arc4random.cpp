// Linked into the Linux release's program only. The C++ runtime linked into
// it refers to arc4random (for std::random_device, which the program never
// uses), and the C library has had that function only since 2.36: the
// reference alone would keep the program from starting on systems a year or
// two older. This definition takes its place, drawn from the kernel as the C
// library's own is.

#include <sys/random.h>

#include <cstdint>

extern "C" std::uint32_t arc4random() noexcept {
  std::uint32_t value = 0;
  // getrandom never returns fewer than 256 bytes once the pool is ready; a
  // signal may still end the wait for that before anything is read.
  while (getrandom(&value, sizeof value, 0) !=
         static_cast<ssize_t>(sizeof value)) {
  }
  return value;
}
