/*
 * Does for Winsock what the program needs of sockets: sorts its error numbers into shared kinds,
 * describes them in words, and queries or closes a socket.
 */
#include <winsock2.h>

#include "platform/sockets.h"
#include "platform/text_windows.h"

namespace jsonbatch::platform {

SocketError classifySocketError(long osErrno) {
  switch (osErrno) {
    case 0:
      return SocketError::none;
    case WSAECONNREFUSED:
      return SocketError::connectionRefused;
    case WSAECONNRESET:
    // Windows' word when the connection ended under a send or receive for
    // a cause other than this side closing it.
    case WSAECONNABORTED:
      return SocketError::connectionReset;
    // Reported for a send after the sending side was shut down, the nearest match to EPIPE.
    case WSAESHUTDOWN:
      return SocketError::brokenPipe;
    case WSAETIMEDOUT:
      return SocketError::timedOut;
    case WSAENETUNREACH:
      return SocketError::networkUnreachable;
    case WSAEHOSTUNREACH:
      return SocketError::hostUnreachable;
    default:
      return SocketError::other;
  }
}

std::string socketErrorText(long osErrno) {
  return systemMessage(static_cast<DWORD>(osErrno));
}

// Winsock keeps its error per thread apart from errno, so errno would not show the failure.
long lastSocketError() { return WSAGetLastError(); }

bool socketIsConnected(std::intptr_t socket) {
  sockaddr_storage peer{};
  int length = sizeof peer;
  return ::getpeername(static_cast<SOCKET>(socket),
                       reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

int closeSocket(std::intptr_t socket) {
  // A SOCKET must be released by closesocket, not by the C runtime's close.
  return ::closesocket(static_cast<SOCKET>(socket));
}

}  // namespace jsonbatch::platform
