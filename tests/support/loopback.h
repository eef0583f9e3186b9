#pragma once

// TCP on 127.0.0.1 for the servers and peers the tests play themselves.

#include <netinet/in.h>

namespace jsonbatch::test {

// 127.0.0.1:`port` as the socket calls take it.
sockaddr_in loopbackAddress(int port);

// A TCP socket bound to a port of 127.0.0.1 that the system chose.
struct LoopbackSocket {
  int fd = -1;  // the caller's to close; -1 when the system refused
  int port = 0;
};
LoopbackSocket bindLoopback();

// A loopback port nothing listened on a moment ago: bound, then let go.
int unusedPort();

// Whether something accepts connections on the loopback port.
bool accepts(int port);

}  // namespace jsonbatch::test
