/*
 * Runs a table of errno values through classifySocketError, then checks the message
 * socketErrorText gives for one of them.
 */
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
      {0, platform::SocketError::none},
      {ECONNREFUSED, platform::SocketError::connectionRefused},
      {ECONNRESET, platform::SocketError::connectionReset},
      {EPIPE, platform::SocketError::brokenPipe},
      {ETIMEDOUT, platform::SocketError::timedOut},
      {ENETUNREACH, platform::SocketError::networkUnreachable},
      {EHOSTUNREACH, platform::SocketError::hostUnreachable},
      {EADDRNOTAVAIL, platform::SocketError::other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.osErrno);
    EXPECT_EQ(platform::classifySocketError(c.osErrno), c.kind);
  }
  // This number has no kind of its own and is classed as other, so the text is what tells it
  // apart. It starts in lower case, unlike glibc's message.
  EXPECT_EQ(platform::socketErrorText(EADDRNOTAVAIL),
            "cannot assign requested address");
}

}  // namespace
}  // namespace jsonbatch
