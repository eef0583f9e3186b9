#pragma once

namespace jsonbatch {

// What the process tells its caller. A job whose requests failed still ran:
// its failures are records in result.json, and it ends with exitOk.
inline constexpr int exitOk = 0;
// The job could not run: no job folder, no readable data.json, a name
// leading outside the base folder, a result that could not be written.
inline constexpr int exitJobFailed = 1;
// The command line was not understood.
inline constexpr int exitUsage = 2;
// The program could not go on (see log::systemError).
inline constexpr int exitFatal = 3;

}  // namespace jsonbatch
