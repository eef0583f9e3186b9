/*
 * Plays slow, silent or abrupt servers over bare sockets. A RawListener listens from construction
 * on, and each way of serving hands one connection to its single thread, with every wait on the
 * client bounded by poll. Asking for a second way before the first thread is joined would end the
 * process, as std::thread does when assigned over while joinable. FullListener needs no thread: it
 * connects to itself to fill its queue and holds those sockets open for as long as it lives.
 */
#include "support/raw_peers.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <utility>
#include <vector>

#include "support/loopback.h"

namespace jsonbatch::test {

namespace {

// How long a peer waits for the client at each step before giving up.
constexpr int kPatienceMs = 10000;

// The next connection on `fd`, or -1 when none came in time.
int acceptOne(int fd) {
  // Without the poll, accept could block forever, and the join in the destructor with it.
  pollfd waiting{fd, POLLIN, 0};
  if (poll(&waiting, 1, kPatienceMs) != 1) return -1;
  return accept(fd, nullptr, nullptr);
}

}  // namespace

RawListener::RawListener() {
  const LoopbackSocket bound = bindLoopback();
  fd_ = bound.fd;
  if (fd_ < 0 || listen(fd_, 16) != 0) return;
  port_ = bound.port;
}

RawListener::~RawListener() {
  // Joined before the close, since the thread may still be polling or accepting on this
  // descriptor.
  if (closer_.joinable()) closer_.join();
  if (fd_ >= 0) close(fd_);
}

std::string RawListener::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/x";
}

void RawListener::acceptAndStaySilent() {
  closer_ = std::thread([fd = fd_] {
    const int connection = acceptOne(fd);
    if (connection < 0) return;
    char buffer[4096];
    for (;;) {
      pollfd reading{connection, POLLIN, 0};
      if (poll(&reading, 1, kPatienceMs) != 1) break;
      if (read(connection, buffer, sizeof buffer) <= 0) break;
    }
    close(connection);
  });
}

void RawListener::readSlowlyThenAnswer(std::size_t piece,
                                       std::chrono::milliseconds pause,
                                       std::size_t atOnce) {
  closer_ = std::thread([this, fd = fd_, piece, pause, atOnce] {
    const int connection = acceptOne(fd);
    if (connection < 0) return;
    const int small = 64 * 1024;
    setsockopt(connection, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string head;
    std::vector<char> buffer(piece);
    std::size_t bodyRead = 0;
    std::optional<std::size_t> length;
    for (;;) {
      pollfd reading{connection, POLLIN, 0};
      if (poll(&reading, 1, kPatienceMs) != 1) break;
      const ssize_t got = read(connection, buffer.data(), buffer.size());
      if (got <= 0) break;
      if (length) {
        bodyRead += static_cast<std::size_t>(got);
      } else {
        head.append(buffer.data(), static_cast<std::size_t>(got));
        const std::size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        // Body bytes can arrive together with the head: 150 bytes held with the blank line found
        // at 96 leave 150 - 96 - 4 = 50.
        bodyRead = head.size() - end - 4;
        // Matched in exactly this spelling; a request without it counts as having no body and is
        // answered once its head is in.
        const std::size_t named = head.find("Content-Length: ");
        length = named == std::string::npos
                     ? 0
                     : std::stoul(head.substr(named + 16));
      }
      if (bodyRead >= *length) {
        // Stored only when the whole body has arrived, so a client that stops early leaves this at
        // 0.
        bodyRead_ = bodyRead;
        const char answer[] =
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\nok";
        (void)!write(connection, answer, sizeof answer - 1);
        break;
      }
      // With a length of 1000 and `atOnce` 300, the pauses stop once 700 bytes are read.
      if (*length - bodyRead > atOnce) std::this_thread::sleep_for(pause);
    }
    close(connection);
  });
}

std::size_t RawListener::bodyRead() {
  // Joining first makes the thread's count safe to read, and blocks until its exchange ends or a
  // wait runs out.
  if (closer_.joinable()) closer_.join();
  return bodyRead_;
}

// An empty reply skips both the write and the draining, leaving just the close.
void RawListener::hangUpOnNextRequest() { replyToFirstBytes(""); }

void RawListener::replyToFirstBytes(std::string reply) {
  closer_ = std::thread([fd = fd_, reply = std::move(reply)] {
    const int connection = acceptOne(fd);
    if (connection < 0) return;
    pollfd reading{connection, POLLIN, 0};
    char buffer[4096];
    if (poll(&reading, 1, kPatienceMs) == 1) {
      (void)!read(connection, buffer, sizeof buffer);
    }
    if (!reply.empty()) {
      (void)!write(connection, reply.data(), reply.size());
      // Ended with a FIN, and what the client sends after is read: closing
      // with bytes unread would reset the connection, and a client might
      // then lose the reply.
      shutdown(connection, SHUT_WR);
      while (poll(&reading, 1, kPatienceMs) == 1 &&
             read(connection, buffer, sizeof buffer) > 0) {
      }
    }
    close(connection);
  });
}

FullListener::FullListener() {
  const LoopbackSocket bound = bindLoopback();
  listener_ = bound.fd;
  // A backlog of 0 still queues one connection; the second filler only
  // makes sure, and never completes.
  if (listener_ < 0 || listen(listener_, 0) != 0) return;
  const sockaddr_in address = loopbackAddress(bound.port);
  for (int& filler : fillers_) {
    filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (filler >= 0) {
      (void)!connect(filler, reinterpret_cast<const sockaddr*>(&address),
                     sizeof address);
    }
  }
  // Writable means the first filler's connect has come to an end. Until then the port stays 0 and
  // ready() is false; a filler without a socket is -1, which poll ignores until it times out.
  pollfd settled{fillers_[0], POLLOUT, 0};
  if (poll(&settled, 1, 5000) != 1) return;
  port_ = bound.port;
}

FullListener::~FullListener() {
  for (int filler : fillers_) {
    if (filler >= 0) close(filler);
  }
  if (listener_ >= 0) close(listener_);
}

std::string FullListener::url(const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port_) + "/x";
}

}  // namespace jsonbatch::test
