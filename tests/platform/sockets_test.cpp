#include "platform/sockets.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace jsonbatch {
namespace {

TEST(SocketErrors, AreToldApartByTheSystemsNumbers) {
  struct Case {
    long osErrno;
    platform::SocketError kind;
  };
  const Case cases[] = {
      {0, platform::SocketError::kNone},
      {ECONNREFUSED, platform::SocketError::kConnectionRefused},
      {ECONNRESET, platform::SocketError::kConnectionReset},
      {EPIPE, platform::SocketError::kBrokenPipe},
      {ETIMEDOUT, platform::SocketError::kTimedOut},
      {ENETUNREACH, platform::SocketError::kNetworkUnreachable},
      {EHOSTUNREACH, platform::SocketError::kHostUnreachable},
      {EADDRNOTAVAIL, platform::SocketError::kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.osErrno);
    EXPECT_EQ(platform::classifySocketError(c.osErrno), c.kind);
  }
  EXPECT_EQ(platform::socketErrorText(EADDRNOTAVAIL),
            "cannot assign requested address");
}

}  // namespace
}  // namespace jsonbatch
