#pragma once

// Loopback peers that the tests play themselves, for what the scripted
// servers cannot do: take a connection and never answer, hang up without a
// word, answer before a request is read, read a body at a pace of their
// own, or never take a connection at all.

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

namespace jsonbatch::test {

// A listening socket on 127.0.0.1 serving one connection in the way asked
// for, on a thread of its own. Each way is bounded, so a client that never
// comes cannot hang the test.
class RawListener {
 public:
  RawListener();
  ~RawListener();
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT/x".
  std::string url() const;

  // Accepts one connection and says nothing on it until the client hangs
  // up.
  void acceptAndStaySilent();

  // Accepts one connection and reads its request's body at a steady pace,
  // `piece` bytes every `pause`, but for its last `atOnce` bytes, then
  // answers "ok". The connection's receive buffer is kept small, so that
  // the client can send no faster. What the client's socket still holds
  // once it has handed over its last byte (a few MB) is thus read at
  // once, however busy the machine.
  void readSlowlyThenAnswer(std::size_t piece, std::chrono::milliseconds pause,
                            std::size_t atOnce);
  // What readSlowlyThenAnswer read of the body; once the client is done.
  std::size_t bodyRead();

  // Accepts one connection, waits for the first bytes of a request and
  // closes without answering.
  void hangUpOnNextRequest();

  // Accepts one connection, waits for the first bytes of whatever the
  // client sends (a TLS client's hello, say), writes `reply` and closes.
  void replyToFirstBytes(std::string reply);

 private:
  int fd_ = -1;
  int port_ = 0;
  std::size_t bodyRead_ = 0;
  std::thread closer_;
};

// A loopback listener whose accept queue is full, so that the kernel drops
// every further SYN and a connect stays pending until the client gives up.
class FullListener {
 public:
  FullListener();
  ~FullListener();
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  // "http://127.0.0.1:PORT/x", or with `scheme` instead of http.
  std::string url(const std::string& scheme = "http") const;
  bool ready() const { return port_ != 0; }

 private:
  int listener_ = -1;
  int fillers_[2] = {-1, -1};
  int port_ = 0;
};

}  // namespace jsonbatch::test
