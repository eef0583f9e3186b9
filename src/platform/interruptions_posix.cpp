#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/interruptions.h"

namespace jsonbatch::platform {

namespace {

constexpr std::array<int, 3> kInterruptions = {SIGINT, SIGTERM, SIGHUP};

// What the signal handler touches: lock-free atomics and a pipe, nothing
// that allocates or locks. The pipe is made once and never closed, so that
// a handler running on another thread as the handlers go never writes to
// a descriptor that has meanwhile been reused.
std::atomic<int> caughtCount{0};
std::atomic<int> firstCaught{0};
std::atomic<int> wakeWriteEnd{-1};
int wakeReadEnd = -1;
static_assert(std::atomic<int>::is_always_lock_free);

// A byte of 0 on the pipe ends the thread that reads it.
constexpr unsigned char kStopReading = 0;

extern "C" void onInterruption(int number) {
  const int savedErrno = errno;
  int none = 0;
  firstCaught.compare_exchange_strong(none, number);
  if (caughtCount.fetch_add(1) + 1 >= 3) {
    // Blocked while this handler runs, the signal raised again takes its
    // default action as soon as the handler returns.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    ::sigaction(number, &defaults, nullptr);
    ::raise(number);
  } else if (const int fd = wakeWriteEnd.load(); fd >= 0) {
    // A full pipe drops the byte; the count above is what counts.
    const auto byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
  }
  errno = savedErrno;
}

bool openWakePipe() {
  static std::once_flag made;
  std::call_once(made, [] {
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) return;
    // The handler must never wait on a full pipe.
    ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
    wakeReadEnd = ends[0];
    wakeWriteEnd.store(ends[1]);
  });
  return wakeReadEnd >= 0;
}

std::string_view signalName(int number) {
  switch (number) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

}  // namespace

struct InterruptionHandlers::State {
  Notify notify;
  std::array<bool, kInterruptions.size()> installed{};
  std::array<struct sigaction, kInterruptions.size()> previous{};
  std::thread reader;
  // Set as the handlers go, after which nobody is told any more.
  std::atomic<bool> closing{false};
};

InterruptionHandlers::InterruptionHandlers(Notify notify)
    : state_(std::make_unique<State>()) {
  state_->notify = std::move(notify);
  caughtCount.store(0);
  firstCaught.store(0);
  // Without the pipe nothing could tell the run; the interruptions then
  // keep their default action.
  if (!openWakePipe()) return;
  state_->reader = std::thread([state = state_.get()] {
    for (;;) {
      unsigned char byte = kStopReading;
      const ssize_t got = ::read(wakeReadEnd, &byte, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got != 1 || byte == kStopReading) return;
      if (!state->closing.load()) state->notify(signalName(byte), false);
    }
  });
  struct sigaction handling {};
  handling.sa_handler = onInterruption;
  sigemptyset(&handling.sa_mask);
  for (const int number : kInterruptions) sigaddset(&handling.sa_mask, number);
  handling.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kInterruptions.size(); ++i) {
    struct sigaction& previous = state_->previous[i];
    if (::sigaction(kInterruptions[i], nullptr, &previous) != 0 ||
        previous.sa_handler == SIG_IGN) {
      continue;
    }
    state_->installed[i] =
        ::sigaction(kInterruptions[i], &handling, nullptr) == 0;
  }
}

InterruptionHandlers::~InterruptionHandlers() {
  for (std::size_t i = 0; i < kInterruptions.size(); ++i) {
    if (state_->installed[i]) {
      ::sigaction(kInterruptions[i], &state_->previous[i], nullptr);
    }
  }
  if (!state_->reader.joinable()) return;
  state_->closing.store(true);
  const unsigned char stop = kStopReading;
  // The pipe holds two bytes of signals at most, so this one fits.
  while (::write(wakeWriteEnd.load(), &stop, 1) < 0 && errno == EINTR) {
  }
  state_->reader.join();
}

bool InterruptionHandlers::interrupted() const {
  return caughtCount.load() != 0;
}

void InterruptionHandlers::endAsInterrupted() {
  const int number = firstCaught.load();
  if (number == 0) return;
  std::fflush(stdout);
  std::fflush(stderr);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  ::sigaction(number, &defaults, nullptr);
  sigset_t only{};
  sigemptyset(&only);
  sigaddset(&only, number);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(number);
  // Only if the signal could not end the process after all.
  ::_exit(128 + number);
}

}  // namespace jsonbatch::platform
