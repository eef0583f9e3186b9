#pragma once

// What the tests of files and folders put at a name, and bounds on what a
// fault in the code under test could make wait forever (an open of a FIFO
// that waits for its other end, a child process that never ends), so that
// the fault fails its test instead of hanging the run.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/files.h"

namespace jsonbatch::platform {

// Names in test failures instead of bytes.
void PrintTo(EntryKind kind, std::ostream* out);
void PrintTo(LockFailure::Kind kind, std::ostream* out);

}  // namespace jsonbatch::platform

namespace jsonbatch::test {

// What a test puts at a name.
enum class Standing {
  nothing,
  file,          // holding "old"
  folder,        // holding a file
  linkToFile,    // to a file beside it, holding "target"
  linkToFolder,  // to a folder beside it
  danglingLink,  // to a name beside it where nothing is
  fifo,
  socket,  // a Unix socket's name, its socket closed
};

// Puts `what` at `path`; what a link leads to is `targetOf(path)`.
void place(Standing what, const std::filesystem::path& path);
std::filesystem::path targetOf(const std::filesystem::path& path);
const char* describe(Standing what);

// Opens `fifo` for reading and writing at once for a moment, which lets an
// open of it that waits for its other end go on; then closes it, so that a
// read waiting on it meets the end.
void releaseFifo(const std::filesystem::path& fifo);

// Runs `act` on a thread of its own and returns what it returns. Should it
// not return within a few seconds, the test fails, and `fifo`, which the
// code under test must never have opened in a way that waits, is released.
template <class Act>
std::invoke_result_t<Act> returnsWithoutWaiting(
    const std::filesystem::path& fifo, Act act) {
  auto done = std::async(std::launch::async, std::move(act));
  if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "still waiting after 5 s on " << fifo;
    releaseFifo(fifo);
  }
  return done.get();
}

struct ChildOutcome {
  bool exited = false;   // ended by _exit after `body` returned
  int endingSignal = 0;  // or the signal that ended it
  std::string text;      // what `body` returned
};

// Runs `body` in a forked child process, where it may change what belongs
// to the process (its limits, its signals) without touching the test's,
// and hands back the text it returns. A child still running after `limit`
// is ended by SIGALRM.
ChildOutcome runInChild(const std::function<std::string()>& body,
                        std::chrono::seconds limit = std::chrono::seconds(20));

}  // namespace jsonbatch::test
