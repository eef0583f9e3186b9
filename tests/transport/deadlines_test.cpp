// Where an exchange stands against the idle and handshake limits, told at
// moments the test chooses: the clock is the test's, so no test waits for
// a deadline. The engine's tests against peers on loopback
// (http_engine_deadlines_test.cpp) show the limits end exchanges.

#include "transport/deadlines.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "transport/http_engine.h"
#include "transport/transfer.h"

namespace jsonbatch::transport {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kIdle = 1000ms;
constexpr std::chrono::milliseconds kHandshake = 300ms;

// A moment of the test's own clock; only differences between them count.
const Clock::time_point kStart = Clock::time_point() + 1h;

// A socket pair whose first end is connected, and a socket never connected.
class Sockets {
 public:
  Sockets() {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair_) != 0) pair_[0] = -1;
    unconnected_ = socket(AF_INET, SOCK_STREAM, 0);
  }
  ~Sockets() {
    for (int fd : {pair_[0], pair_[1], unconnected_}) {
      if (fd >= 0) close(fd);
    }
  }
  Sockets(const Sockets&) = delete;
  Sockets& operator=(const Sockets&) = delete;

  bool ready() const { return pair_[0] >= 0 && unconnected_ >= 0; }
  curl_socket_t connected() const { return pair_[0]; }
  curl_socket_t unconnected() const { return unconnected_; }

 private:
  int pair_[2] = {-1, -1};
  int unconnected_ = -1;
};

// A transfer to `url` that has moved nothing since kStart, on `socket`
// when one is given, with no TLS handshake done.
Transfer transferTo(std::string url,
                    std::optional<curl_socket_t> socket = std::nullopt) {
  Transfer transfer;
  transfer.easy.reset(curl_easy_init());
  transfer.request.url = std::move(url);
  transfer.owedSince = kStart;
  if (socket) transfer.sockets.push_back(*socket);
  return transfer;
}

// "overdue: CAUSE", or "left: N ms".
std::string standing(const DeadlineCheck& check) {
  if (check.overdue) return "overdue: " + std::string(*check.overdue);
  return "left: " +
         std::to_string(
             std::chrono::duration_cast<std::chrono::milliseconds>(check.left)
                 .count()) +
         " ms";
}

// The limits a job runs with: a connection is given 30 s, a handshake
// 10 s, and an exchange may move nothing for 5 minutes.
TEST(Deadlines, TheEnginesLimitsAreThoseOfAJobRun) {
  const HttpEngineOptions options;
  EXPECT_EQ(options.connectLimit, 30s);
  EXPECT_EQ(options.handshakeLimit, 10s);
  EXPECT_EQ(options.idleLimit, 5min);
}

// Over plain http, on a connection that is made or being made, and over
// https on a connection kept from an earlier exchange, only the idle limit
// counts, from the last kilobyte moved.
TEST(Deadlines, WithoutAHandshakeOnlyTheIdleLimitCounts) {
  Sockets sockets;
  ASSERT_TRUE(sockets.ready());
  struct Case {
    const char* name;
    std::string url;
    std::optional<curl_socket_t> socket;
  };
  const Case cases[] = {
      {"plain http, connected", "http://127.0.0.1:1/x", sockets.connected()},
      {"https, not yet connected", "https://127.0.0.1:1/x",
       sockets.unconnected()},
      {"https on a kept connection", "https://127.0.0.1:1/x", std::nullopt},
  };
  const std::pair<std::chrono::milliseconds, const char*> moments[] = {
      {0ms, "left: 1000 ms"},        {400ms, "left: 600 ms"},
      {999ms, "left: 1 ms"},         {1000ms, "overdue: i/o timeout"},
      {60s, "overdue: i/o timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transfer transfer = transferTo(c.url, c.socket);
    ASSERT_NE(transfer.easy, nullptr);
    for (const auto& [after, expected] : moments) {
      EXPECT_EQ(
          standing(checkDeadlines(transfer, kStart + after, kIdle, kHandshake)),
          expected)
          << after.count() << " ms";
    }
  }
}

// Over https the handshake limit runs from the moment a connection is
// first seen made, not from the exchange's start: a slow connect does not
// use it up. Whichever limit is nearer ends the exchange.
TEST(Deadlines, AHandshakeIsTimedFromItsConnection) {
  Sockets sockets;
  ASSERT_TRUE(sockets.ready());
  struct Case {
    const char* name;
    std::chrono::milliseconds idle;
    // Moments from kStart, each with where the transfer then stands; the
    // connection is first seen at the first of them.
    std::vector<std::pair<std::chrono::milliseconds, const char*>> moments;
  };
  const Case cases[] = {
      {"the handshake limit passes first",
       kIdle,
       {{200ms, "left: 300 ms"},
        {300ms, "left: 200 ms"},
        {499ms, "left: 1 ms"},
        {500ms, "overdue: tls: handshake timeout"}}},
      {"the idle limit passes first",
       400ms,
       {{200ms, "left: 200 ms"},
        {399ms, "left: 1 ms"},
        {400ms, "overdue: i/o timeout"}}},
      {"seen connected only late",
       kIdle,
       {{900ms, "left: 100 ms"}, {1000ms, "overdue: i/o timeout"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transfer transfer =
        transferTo("https://127.0.0.1:1/x", sockets.connected());
    ASSERT_NE(transfer.easy, nullptr);
    for (const auto& [after, expected] : c.moments) {
      EXPECT_EQ(standing(checkDeadlines(transfer, kStart + after, c.idle,
                                        kHandshake)),
                expected)
          << after.count() << " ms";
    }
    ASSERT_TRUE(transfer.connectedAt.has_value());
    EXPECT_EQ(*transfer.connectedAt, kStart + c.moments.front().first);
  }
}

// Only a whole kilobyte moved, received or sent, puts the idle deadline
// back; a trickle below that does not, however long it goes on.
TEST(Deadlines, OnlyAKilobyteMovedPutsTheIdleDeadlineBack) {
  Transfer transfer = transferTo("http://127.0.0.1:1/x");
  const Clock::time_point before = Clock::now();
  struct Step {
    const char* name;
    std::uint64_t headerBytes;
    std::uint64_t bodyBytes;
    bool putBack;
    std::uint64_t mark;
  };
  const Step steps[] = {
      {"a header short of a kilobyte", 1023, 0, false, 0},
      {"one byte more", 1024, 0, true, 1024},
      {"a body short of the next", 1024, 1023, false, 1024},
      {"the next kilobyte, sent or received", 1024, 1024, true, 2048},
      // Counted afresh on a new connection: nothing moved for that.
      {"the counts starting again", 10, 0, false, 10},
      {"a kilobyte past the new start", 10, 1024, true, 1034},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    transfer.owedSince = kStart;
    transfer.headerBytes = step.headerBytes;
    transfer.bodyBytes = step.bodyBytes;
    noteMoved(transfer);
    EXPECT_EQ(transfer.movedAtMark, step.mark);
    if (step.putBack) {
      EXPECT_GE(transfer.owedSince, before);
    } else {
      EXPECT_EQ(transfer.owedSince, kStart);
    }
  }
}

}  // namespace
}  // namespace jsonbatch::transport
