#include <winsock2.h>

#include "platform/sockets.h"
#include "platform/text_windows.h"

namespace jsonbatch::platform {

SocketError classifySocketError(long osErrno) {
  switch (osErrno) {
    case 0:
      return SocketError::kNone;
    case WSAECONNREFUSED:
      return SocketError::kConnectionRefused;
    case WSAECONNRESET:
    // Windows' word when the connection ended under a send or receive for
    // a cause other than this side closing it.
    case WSAECONNABORTED:
      return SocketError::kConnectionReset;
    case WSAESHUTDOWN:
      return SocketError::kBrokenPipe;
    case WSAETIMEDOUT:
      return SocketError::kTimedOut;
    case WSAENETUNREACH:
      return SocketError::kNetworkUnreachable;
    case WSAEHOSTUNREACH:
      return SocketError::kHostUnreachable;
    default:
      return SocketError::kOther;
  }
}

std::string socketErrorText(long osErrno) {
  return systemMessage(static_cast<DWORD>(osErrno));
}

long lastSocketError() { return WSAGetLastError(); }

bool socketIsConnected(std::intptr_t socket) {
  sockaddr_storage peer{};
  int length = sizeof peer;
  return ::getpeername(static_cast<SOCKET>(socket),
                       reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

int closeSocket(std::intptr_t socket) {
  return ::closesocket(static_cast<SOCKET>(socket));
}

}  // namespace jsonbatch::platform
