#include <fmt/format.h>
#include <windows.h>

#include <algorithm>
#include <bit>
#include <string>
#include <thread>

#include "platform/paths.h"
#include "platform/system.h"
#include "platform/text_windows.h"

namespace jsonbatch::platform {

Result<std::filesystem::path> executableFolder() {
  // Long paths can exceed MAX_PATH; grow the buffer until the name fits.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(),
                                      static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      return fail(fmt::format("cannot find the executable's path: {}",
                              systemMessage(GetLastError())));
    }
    if (length < buffer.size()) {
      buffer.resize(length);
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  return joinClean(std::filesystem::path(buffer).parent_path(), {});
}

TrustStore systemTrustStore(const std::filesystem::path&) {
  // Schannel checks certificates against the Windows store by itself.
  return {};
}

// Sockets and files opened through the system are handles, which no
// per-process limit of this kind counts; the C runtime's own limit covers
// only its streams, of which a run opens a few.
void raiseOpenFileLimit() {}

std::optional<std::uint64_t> openFileLimit() { return std::nullopt; }

std::uint64_t memoryLimit() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  std::uint64_t limit = GlobalMemoryStatusEx(&status) != 0
                            ? static_cast<std::uint64_t>(status.ullTotalPhys)
                            : std::uint64_t{4} << 30;
  // The job object the process runs in, if any, may allow less.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION job{};
  if (QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation,
                                &job, sizeof job, nullptr) != 0) {
    const DWORD flags = job.BasicLimitInformation.LimitFlags;
    if ((flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) != 0) {
      limit = std::min<std::uint64_t>(limit, job.ProcessMemoryLimit);
    }
    if ((flags & JOB_OBJECT_LIMIT_JOB_MEMORY) != 0) {
      limit = std::min<std::uint64_t>(limit, job.JobMemoryLimit);
    }
  }
  return limit;
}

unsigned usableProcessors() {
  const unsigned all = std::max(std::thread::hardware_concurrency(), 1U);
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  // The mask covers one processor group: on a machine of more than 64
  // processors it may say fewer than the process has, never more.
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) == 0) {
    return all;
  }
  const auto count =
      static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
  return count == 0 ? all : std::min(count, all);
}

}  // namespace jsonbatch::platform
