#pragma once

// Leaving an end-to-end test out when the executable under test is
// jsonbatch.exe under wine (make test-windows). Each such test skips itself
// with SKIP_UNDER_WINE and its reason, so that the tests themselves are the
// one list of what is left out: `grep -rn -A2 SKIP_UNDER_WINE tests/`.

#include <gtest/gtest.h>

#include "support/child_process.h"

// In a test's body: ends the test as skipped, saying `why` it cannot run
// under wine, when the executable under test is a Windows program. `why`
// is anything a stream takes.
#define SKIP_UNDER_WINE(why)                            \
  if (!::jsonbatch::test::testingWindowsExecutable()) { \
  } else                                                \
    GTEST_SKIP() << "left out under wine: " << (why)
