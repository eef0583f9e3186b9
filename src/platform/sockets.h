#pragma once

// Sockets as libcurl hands them over: what their error numbers say, and
// the few calls made on them directly.

#include <cstdint>
#include <string>

namespace jsonbatch::platform {

// What a socket's error number, as libcurl reports it, says happened.
enum class SocketError {
  none,  // no error number
  connectionRefused,
  connectionReset,
  brokenPipe,  // written after the peer closed
  timedOut,
  networkUnreachable,
  hostUnreachable,
  other,  // described by socketErrorText
};
SocketError classifySocketError(long osErrno);
// The system's own description of the error number, in lower case.
std::string socketErrorText(long osErrno);
// The error number of the socket call that failed last on this thread.
long lastSocketError();

// Whether a stream socket has its connection: its peer is known.
bool socketIsConnected(std::intptr_t socket);
// Closes a socket; 0 on success, as the system's own call returns.
int closeSocket(std::intptr_t socket);

}  // namespace jsonbatch::platform
