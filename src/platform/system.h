#pragma once

// What the program learns of the system it runs on and of the process's
// share of it: where its executable lies, how many files it may open, where
// trusted certificates are kept, its memory and its processors.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/failure.h"

namespace jsonbatch::platform {

// The folder holding the running executable, as the system names the
// executable, cleaned lexically; a root keeps its separator. Jobs, results
// and logs live there, whatever the working directory is.
Result<std::filesystem::path> executableFolder();

// Raises the process's soft limit on open files to its hard limit, so that
// a run may hold as many connections as the system allows it. Nothing to do
// on Windows, where sockets count against no such limit.
void raiseOpenFileLimit();
// How many files, sockets included, the process may have open at once;
// nothing when no limit counts them.
std::optional<std::uint64_t> openFileLimit();

// Where the system keeps the certificates its programs trust: a bundle file
// and a folder of certificates named by hash, each empty when the system has
// none. Looked for at run time, under `root` ("/" but in tests), because a
// TLS library linked into the program knows only the build machine's layout.
// Empty on Windows, whose TLS reads the system's own store.
struct TrustStore {
  std::filesystem::path file;
  std::filesystem::path folder;
};
TrustStore systemTrustStore(const std::filesystem::path& root = "/");

// The bytes of memory this process may use: the machine's physical memory,
// or less where a limit on the process says so (on Linux its control
// group's, or its limit on address space or data; on Windows its job
// object's).
std::uint64_t memoryLimit();

// The processors this process may run on: the machine's, or fewer where
// its affinity allows fewer (a run started under taskset or start /affinity),
// at least one.
unsigned usableProcessors();

}  // namespace jsonbatch::platform
