/*
 * Opens and closes the pipe ends, using -1 to mark an end that is not open.
 */
#include "support/pipes.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>

namespace jsonbatch::test {

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

bool openPipe(int& readEnd, int& writeEnd) {
  readEnd = -1;
  writeEnd = -1;
  std::array<int, 2> fds{};
  if (pipe2(fds.data(), O_CLOEXEC) != 0) return false;
  // The copy gets the lowest free number from 3 up, whatever the original's was.
  readEnd = fcntl(fds[0], F_DUPFD_CLOEXEC, 3);
  writeEnd = fcntl(fds[1], F_DUPFD_CLOEXEC, 3);
  close(fds[0]);
  close(fds[1]);
  if (readEnd >= 0 && writeEnd >= 0) return true;
  // One copy may have succeeded.
  closeFd(readEnd);
  closeFd(writeEnd);
  return false;
}

}  // namespace jsonbatch::test
