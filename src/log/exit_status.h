#pragma once

namespace jsonbatch {

// What the process tells its caller. Every command ends with exitOk, a job
// that could not start included: its failure is on standard output and in
// the error log.
inline constexpr int exitOk = 0;
// Only when the program could not go on: its own path unknown, or "sys.log"
// failing to open or close (see log::fatalExit).
inline constexpr int exitFatal = 1;

}  // namespace jsonbatch
