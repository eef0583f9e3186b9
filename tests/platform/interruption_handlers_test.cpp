// The handlers of a job run's interruptions, met with signals this test
// process sends itself.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/interruptions.h"

namespace jsonbatch {
namespace {

void (*handlerOf(int number))(int) {
  struct sigaction current {};
  sigaction(number, nullptr, &current);
  return current.sa_handler;
}

struct Told {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> names;

  platform::InterruptionHandlers::Notify notify() {
    return [this](std::string_view name, bool urgent) {
      const std::lock_guard<std::mutex> locked(lock);
      names.push_back(std::string(name) + (urgent ? " (urgent)" : ""));
      changed.notify_all();
    };
  }
  std::vector<std::string> waitFor(std::size_t count) {
    std::unique_lock<std::mutex> locked(lock);
    changed.wait_for(locked, std::chrono::seconds(10),
                     [&] { return names.size() >= count; });
    return names;
  }
};

TEST(InterruptionHandlers, TellOfEachSignalAndPutTheDefaultBack) {
  ASSERT_EQ(handlerOf(SIGTERM), SIG_DFL);
  Told told;
  {
    platform::InterruptionHandlers handlers(told.notify());
    EXPECT_FALSE(handlers.interrupted());
    // Caught, these no longer end the process.
    raise(SIGTERM);
    EXPECT_TRUE(handlers.interrupted());
    raise(SIGHUP);
    EXPECT_EQ(told.waitFor(2), (std::vector<std::string>{"SIGTERM", "SIGHUP"}));
  }
  EXPECT_EQ(handlerOf(SIGTERM), SIG_DFL);
  EXPECT_EQ(handlerOf(SIGHUP), SIG_DFL);
  EXPECT_EQ(handlerOf(SIGINT), SIG_DFL);
}

// A program started under nohup, or in the background of a shell, was told
// to ignore these, and does.
TEST(InterruptionHandlers, LeaveAnIgnoredSignalIgnored) {
  signal(SIGINT, SIG_IGN);
  Told told;
  {
    platform::InterruptionHandlers handlers(told.notify());
    raise(SIGINT);
    EXPECT_FALSE(handlers.interrupted());
  }
  EXPECT_EQ(handlerOf(SIGINT), SIG_IGN);
  signal(SIGINT, SIG_DFL);
  EXPECT_TRUE(told.names.empty());
}

}  // namespace
}  // namespace jsonbatch
