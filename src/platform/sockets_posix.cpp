/*
 * Sorts errno values into the kinds of socket error the program tells apart, and wraps the few
 * POSIX calls made on a socket directly.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/failure.h"
#include "platform/sockets.h"

namespace jsonbatch::platform {

SocketError classifySocketError(long osErrno) {
  switch (osErrno) {
    case 0:
      return SocketError::none;
    case ECONNREFUSED:
      return SocketError::connectionRefused;
    case ECONNRESET:
      return SocketError::connectionReset;
    case EPIPE:
      return SocketError::brokenPipe;
    case ETIMEDOUT:
      return SocketError::timedOut;
    case ENETUNREACH:
      return SocketError::networkUnreachable;
    case EHOSTUNREACH:
      return SocketError::hostUnreachable;
    default:
      return SocketError::other;
  }
}

std::string socketErrorText(long osErrno) {
  return errnoText(static_cast<int>(osErrno));
}

// Read this straight after the failed call, since a later call may overwrite errno.
long lastSocketError() { return errno; }

bool socketIsConnected(std::intptr_t socket) {
  // Large enough for an address of any family; the address itself is dropped, as only the call's
  // success matters.
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  return ::getpeername(static_cast<int>(socket),
                       reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

int closeSocket(std::intptr_t socket) {
  return ::close(static_cast<int>(socket));
}

}  // namespace jsonbatch::platform
