// Preloaded into the executable by end-to-end tests to make chosen system
// calls fail, for failures that cannot be brought about otherwise when the
// tests run as root. Idle unless its environment variables are set:
//   JSONBATCH_FAULT_CLOSE=NAME   close() of a file named NAME (the last
//                                element of its path) fails with EIO after
//                                closing it
//   JSONBATCH_FAULT_EXE_PATH=1   readlink("/proc/self/exe") fails with ENOENT
//   JSONBATCH_FAULT_ALLOC_FROM=N mmap() of N bytes or more of writable
//                                memory fails with ENOMEM: the program's
//                                large blocks, and malloc's large chunks

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

template <class Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

bool namesFile(int fd, const char* name) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t length = readlink(link, target, sizeof target - 1);
  if (length <= 0) return false;
  target[length] = '\0';
  const char* slash = strrchr(target, '/');
  return slash != nullptr && strcmp(slash + 1, name) == 0;
}

}  // namespace

extern "C" int close(int fd) {
  static const auto realClose = next<int (*)(int)>("close");
  const char* name = getenv("JSONBATCH_FAULT_CLOSE");
  const bool fault = name != nullptr && *name != '\0' && namesFile(fd, name);
  const int result = realClose(fd);
  if (!fault) return result;
  errno = EIO;
  return -1;
}

extern "C" ssize_t readlink(const char* path, char* buffer, size_t size) {
  static const auto realReadlink =
      next<ssize_t (*)(const char*, char*, size_t)>("readlink");
  if (getenv("JSONBATCH_FAULT_EXE_PATH") != nullptr &&
      strcmp(path, "/proc/self/exe") == 0) {
    errno = ENOENT;
    return -1;
  }
  return realReadlink(path, buffer, size);
}

// ThreadSanitizer shadows every mapping the program makes; one made behind
// its back, as this one is, crashes it in any run the shim is preloaded
// into. The test of this fault skips itself under ThreadSanitizer.
#if !defined(__SANITIZE_THREAD__)
// Memory mapped for the program's use, as malloc's large allocations and
// the program's own large blocks are; the shim's own call goes straight to
// the system, as a lookup of the next mmap could itself map memory.
extern "C" void* mmap(void* address, size_t size, int protection, int flags,
                      int fd, off_t offset) {
  const char* from = getenv("JSONBATCH_FAULT_ALLOC_FROM");
  if (from != nullptr && *from != '\0' && (flags & MAP_ANONYMOUS) != 0 &&
      (protection & PROT_WRITE) != 0 && size >= strtoull(from, nullptr, 10)) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return reinterpret_cast<void*>(
      syscall(SYS_mmap, address, size, protection, flags, fd, offset));
}
#endif
