#include <windows.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <utility>

#include "platform/interruptions.h"

namespace jsonbatch::platform {

namespace {

// The console's handler runs on a thread the system starts for each event,
// so it may lock and wait like any thread.
std::mutex interruptionLock;
InterruptionHandlers::State* installedHandlers = nullptr;
std::atomic<int> caughtCount{0};

// How long a handler of the console's close, logoff and shutdown holds the
// process while result.json is written: the system ends it a few seconds
// after the event whatever the handler does.
constexpr DWORD kLastWordMs = 4500;

std::string_view eventName(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return "CTRL_C_EVENT";
    case CTRL_BREAK_EVENT:
      return "CTRL_BREAK_EVENT";
    case CTRL_CLOSE_EVENT:
      return "CTRL_CLOSE_EVENT";
    case CTRL_LOGOFF_EVENT:
      return "CTRL_LOGOFF_EVENT";
    case CTRL_SHUTDOWN_EVENT:
      return "CTRL_SHUTDOWN_EVENT";
    default:
      return "a console event";
  }
}

BOOL WINAPI onConsoleEvent(DWORD event);

}  // namespace

struct InterruptionHandlers::State {
  Notify notify;
  bool installed = false;
  // Set as the handlers go: a handler holding the process for a close
  // lets it end.
  HANDLE gone = nullptr;
};

namespace {

BOOL WINAPI onConsoleEvent(DWORD event) {
  const bool urgent = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT ||
                      event == CTRL_SHUTDOWN_EVENT;
  // The third ends the process through the next handler, the default one.
  if (caughtCount.fetch_add(1) + 1 >= 3 && !urgent) return FALSE;
  HANDLE gone = nullptr;
  {
    const std::lock_guard<std::mutex> locked(interruptionLock);
    if (installedHandlers == nullptr) return FALSE;
    installedHandlers->notify(eventName(event), urgent);
    gone = installedHandlers->gone;
  }
  // Returning from these events ends the process at once: the run writes
  // result.json meanwhile and ends the process itself.
  if (urgent && gone != nullptr) WaitForSingleObject(gone, kLastWordMs);
  return TRUE;
}

}  // namespace

InterruptionHandlers::InterruptionHandlers(Notify notify)
    : state_(std::make_unique<State>()) {
  state_->notify = std::move(notify);
  state_->gone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  caughtCount.store(0);
  {
    const std::lock_guard<std::mutex> locked(interruptionLock);
    installedHandlers = state_.get();
  }
  state_->installed = SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
}

InterruptionHandlers::~InterruptionHandlers() {
  if (state_->installed) SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  {
    const std::lock_guard<std::mutex> locked(interruptionLock);
    installedHandlers = nullptr;
  }
  if (state_->gone != nullptr) {
    SetEvent(state_->gone);
    // A handler may still hold it for a moment; the process ends soon
    // after anyway, so the event is left to it.
  }
}

bool InterruptionHandlers::interrupted() const {
  return caughtCount.load() != 0;
}

void InterruptionHandlers::endAsInterrupted() {
  if (caughtCount.load() == 0) return;
  std::fflush(stdout);
  std::fflush(stderr);
  // What the console's default handler ends a program with, for every
  // one of these events.
  ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

}  // namespace jsonbatch::platform
