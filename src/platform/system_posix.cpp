#include <fmt/format.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <string>
#include <system_error>
#include <thread>

#include "platform/paths.h"
#include "platform/system.h"

namespace jsonbatch::platform {

Result<std::filesystem::path> executableFolder() {
  std::error_code error;
  // /proc/self/exe names the executable file itself, symbolic links resolved,
  // however the program was started.
  std::filesystem::path executable =
      std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return fail(fmt::format("cannot find the executable's path: {}",
                            errnoText(error.value())));
  }
  return joinClean(executable.parent_path(), {});
}

void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
      limit.rlim_cur >= limit.rlim_max) {
    return;
  }
  limit.rlim_cur = limit.rlim_max;
  // Refused, the run works within the limit it has.
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

std::optional<std::uint64_t> openFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
      limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

TrustStore systemTrustStore(const std::filesystem::path& root) {
  // The usual layouts, the most common first: Debian and Ubuntu; Fedora and
  // RHEL (the name older programs read, then the file it points to);
  // openSUSE; Alpine and the systems that follow its name.
  static constexpr const char* kBundles[] = {
      "etc/ssl/certs/ca-certificates.crt",
      "etc/pki/tls/certs/ca-bundle.crt",
      "etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
      "etc/ssl/ca-bundle.pem",
      "etc/ssl/cert.pem",
  };
  TrustStore store;
  std::error_code error;
  for (const char* bundle : kBundles) {
    if (std::filesystem::is_regular_file(root / bundle, error)) {
      store.file = root / bundle;
      break;
    }
  }
  if (std::filesystem::is_directory(root / "etc/ssl/certs", error)) {
    store.folder = root / "etc/ssl/certs";
  }
  return store;
}

namespace {

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// The number a control group file holds; none for "max" or what cannot be
// read.
std::uint64_t limitInFile(const std::string& path) {
  std::ifstream file(path);
  std::string text;
  if (!(file >> text) || text.empty() || text == "max") return kNoLimit;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return kNoLimit;
    if (value > (kNoLimit - 9) / 10) return kNoLimit;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// The lowest limit a file named `name` sets in the control group `group`
// under `root` or in one above it: each level's limit holds for all below.
std::uint64_t groupLimit(const std::string& root, std::string group,
                         const char* name) {
  std::uint64_t lowest = kNoLimit;
  for (;;) {
    lowest = std::min(lowest, limitInFile(root + group + "/" + name));
    const std::size_t slash = group.find_last_of('/');
    if (slash == std::string::npos || group.empty()) break;
    group.erase(slash);
  }
  return lowest;
}

// The limit of the control groups this process is in, version 2 ("0::/g")
// or version 1 ("3:memory:/g").
std::uint64_t controlGroupLimit() {
  std::ifstream groups("/proc/self/cgroup");
  std::uint64_t lowest = kNoLimit;
  std::string line;
  while (std::getline(groups, line)) {
    const std::size_t first = line.find(':');
    const std::size_t second =
        first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string group = line.substr(second + 1);
    if (group == "/") group.clear();
    if (controllers.empty()) {
      lowest =
          std::min(lowest, groupLimit("/sys/fs/cgroup", group, "memory.max"));
    } else if (("," + controllers + ",").find(",memory,") !=
               std::string::npos) {
      lowest = std::min(lowest, groupLimit("/sys/fs/cgroup/memory", group,
                                           "memory.limit_in_bytes"));
    }
  }
  return lowest;
}

std::uint64_t resourceLimit(int resource) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kNoLimit;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace

std::uint64_t memoryLimit() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  std::uint64_t limit = pages > 0 && pageSize > 0
                            ? static_cast<std::uint64_t>(pages) *
                                  static_cast<std::uint64_t>(pageSize)
                            : kNoLimit;
  limit = std::min(limit, controlGroupLimit());
  limit = std::min(limit, resourceLimit(RLIMIT_AS));
  limit = std::min(limit, resourceLimit(RLIMIT_DATA));
  // A machine that tells nothing is taken to have a modest amount.
  return limit == kNoLimit ? std::uint64_t{4} << 30 : limit;
}

unsigned usableProcessors() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails on a machine of more processors than the set holds; the count
  // of all then serves.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
#endif
  return std::max(std::thread::hardware_concurrency(), 1U);
}

}  // namespace jsonbatch::platform
