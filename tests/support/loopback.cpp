/*
 * Makes and probes IPv4 TCP sockets on the loopback address, with ports in host order at the
 * interface and in network order inside the socket structures.
 */
#include "support/loopback.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace jsonbatch::test {

sockaddr_in loopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

LoopbackSocket bindLoopback() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  // Port 0 lets the system choose; getsockname then overwrites the same structure with the port it
  // picked.
  sockaddr_in address = loopbackAddress(0);
  socklen_t length = sizeof address;
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  if (bind(fd, generic, length) != 0 ||
      getsockname(fd, generic, &length) != 0) {
    close(fd);
    return {};
  }
  return {fd, ntohs(address.sin_port)};
}

int unusedPort() {
  const LoopbackSocket bound = bindLoopback();
  if (bound.fd >= 0) close(bound.fd);
  // This is 0 when no socket could be bound.
  return bound.port;
}

// Makes a real connection and closes it at once, so a listening server sees a client that sends
// nothing.
bool accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in address = loopbackAddress(port);
  const bool connected =
      connect(fd, reinterpret_cast<const sockaddr*>(&address),
              sizeof address) == 0;
  close(fd);
  return connected;
}

}  // namespace jsonbatch::test
