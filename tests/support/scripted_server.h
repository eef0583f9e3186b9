#pragma once

// Owns a scripted HTTP server (tests/server/scripted_server.py, whose top
// comment describes the script) running as a child process on loopback, and
// reads what it recorded. The child is killed and reaped when its owner goes,
// and exits by itself if this process dies first, since its stdin closes.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/failure.h"

namespace jsonbatch::test {

// Header names and values, in the order they came or were given.
using Headers = std::vector<std::pair<std::string, std::string>>;

// `headers` in byte order of names, then of values: two lists of headers
// compared as sets, repeats counted.
Headers sorted(Headers headers);

struct RecordedRequest {
  std::uint64_t index = 0;  // arrival order, from 0
  std::uint64_t connection = 0;
  double time = 0;             // seconds since the server started
  std::uint64_t inFlight = 0;  // requests in flight on arrival, this one too
  std::string method;
  std::string target;  // as sent, not normalised
  std::string version;
  // Names in their original case, in order, duplicates kept.
  Headers headers;
  std::string body;   // after chunked decoding
  int status = 0;     // the code answered; 0 for a reset before headers
  std::string fault;  // the chaos fault injected, empty when none

  // The first value of a header, its name matched without regard to case,
  // as clients spell names as they like.
  std::optional<std::string> header(std::string_view name) const;
};

struct ServerRecords {
  std::uint64_t totalRequests = 0;
  std::uint64_t totalConnections = 0;
  std::uint64_t maxInFlight = 0;
  std::vector<RecordedRequest> requests;
  std::map<std::string, std::uint64_t> faults;  // by kind, in chaos mode
};

Result<ServerRecords> parseServerRecords(std::string_view json);

struct ScriptedServerOptions {
  std::string script = "{}";  // the JSON text of the script
  bool ipv6 = false;          // listen on ::1 instead of 127.0.0.1
  std::chrono::seconds lifetime{120};
};

class ScriptedServer {
 public:
  // Starts the server and waits until it listens.
  static Result<ScriptedServer> start(const ScriptedServerOptions& options);

  ScriptedServer(ScriptedServer&&) noexcept;
  ScriptedServer& operator=(ScriptedServer&&) noexcept;
  ~ScriptedServer();

  int port() const;
  pid_t pid() const;
  // "http://127.0.0.1:PORT" followed by the target.
  std::string url(std::string_view target = "/") const;

  // What the server has recorded so far.
  Result<ServerRecords> records() const;
  // Clears the records, the counters and every route's turn.
  Result<void> reset() const;
  // Lets the server finish and exit, and returns its final records. The
  // owner is still needed afterwards only to go.
  Result<ServerRecords> stop();

 private:
  struct Child;

  explicit ScriptedServer(std::unique_ptr<Child> child);

  std::unique_ptr<Child> child_;
};

// Waits until `server` has received `count` requests; false when it has
// not within `limit`.
bool waitForRequests(
    const ScriptedServer& server, std::uint64_t count,
    std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace jsonbatch::test
