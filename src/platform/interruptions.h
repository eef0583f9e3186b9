#pragma once

// The signals and console events that would end the process, caught
// while a job runs so that the run can end on its own terms.

#include <functional>
#include <memory>
#include <string_view>

namespace jsonbatch::platform {

// Interruptions of a job run: SIGINT, SIGTERM and SIGHUP on POSIX systems;
// Ctrl-C, Ctrl-Break and the console's close, logoff and shutdown events on
// Windows. While the handlers are installed an interruption no longer ends
// the process: `notify` is told of each one on a thread of its own (never
// inside a signal handler), with its name ("SIGTERM", "CTRL_C_EVENT") and
// whether what is in flight has to be given up at once (the console's
// close, logoff and shutdown, after which Windows ends the process within
// seconds whatever it does). A third interruption ends the process as if it
// had not been caught. An interruption ignored when the process started
// (SIGHUP under nohup, say) stays ignored. One set per process at a time.
class InterruptionHandlers {
 public:
  using Notify = std::function<void(std::string_view name, bool urgent)>;
  explicit InterruptionHandlers(Notify notify);
  InterruptionHandlers(const InterruptionHandlers&) = delete;
  InterruptionHandlers& operator=(const InterruptionHandlers&) = delete;
  // Puts the default handling back; `notify` is not called afterwards.
  ~InterruptionHandlers();

  // Whether an interruption has come since the handlers were installed.
  bool interrupted() const;
  // Ends the process as the first interruption would have ended it had it
  // not been caught, so that the caller sees the usual status: the same
  // signal with its default action (128 + its number in a shell), or
  // STATUS_CONTROL_C_EXIT on Windows. Returns only when there was none.
  void endAsInterrupted();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace jsonbatch::platform
