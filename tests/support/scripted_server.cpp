/*
 * Runs a Python HTTP server as a child process and turns its JSON records into C++ values.
 * Starting it writes the script to a folder, spawns the child with pipes on its stdin and stdout,
 * and reads the port from its first line of output. While it runs, records and resets are fetched
 * over short connections of their own; stopping it closes its stdin, waits for its exit and reads
 * the final records from a file. The Child struct owns the folder, the pipes and the process, so
 * whichever way start or stop ends, its destructor cleans up.
 */
#include "support/scripted_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/pipes.h"
#include "support/temp_folder.h"

// POSIX leaves it to the program to declare this; the spawned child is given the whole environment
// through it.
extern char** environ;

namespace jsonbatch::test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kStartTimeLimit{30};
constexpr std::chrono::seconds kStopTimeLimit{10};
constexpr std::chrono::seconds kControlTimeLimit{10};

// Never below 0, because poll takes a negative timeout as no limit at all: a deadline 20 ms in the
// past gives 0, which makes poll check once and return.
int millisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Clock::now());
  return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
}

// True also on a hangup or an error on the descriptor, since poll counts those as ready; the read
// or send that follows then tells which it was. A signal restarts the wait with only the time that
// is left, not the full limit.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  while (true) {
    pollfd entry{fd, events, 0};
    int ready = poll(&entry, 1, millisecondsUntil(deadline));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// Worded to follow "the scripted server " in a failure message.
std::string describeStatus(int status) {
  if (WIFEXITED(status)) {
    return "exited with status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return "was killed by signal " + std::to_string(WTERMSIG(status));
  }
  return "ended";
}

// Waits for the child until the deadline; kills it then. Returns its status.
int reap(pid_t pid, Clock::time_point deadline) {
  int status = 0;
  while (true) {
    // WNOHANG keeps waitpid from blocking, so the deadline is looked at about every 5 ms. A child
    // that has already ended is reaped even when the deadline has passed, as this comes first.
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return status;
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // SIGKILL cannot be caught or ignored, so the wait after it needs no deadline; it must still be
  // made, or the child would stay a zombie.
  kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Stops at the first '=' and gives nothing for a character outside the alphabet, so a damaged body
// is not taken for a shorter one. An empty text gives an empty string.
std::optional<std::string> decodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    std::uint32_t sextet = 0;
    if (c >= 'A' && c <= 'Z') {
      sextet = static_cast<std::uint32_t>(c - 'A');
    } else if (c >= 'a' && c <= 'z') {
      sextet = static_cast<std::uint32_t>(c - 'a' + 26);
    } else if (c >= '0' && c <= '9') {
      sextet = static_cast<std::uint32_t>(c - '0' + 52);
    } else if (c == '+') {
      sextet = 62;
    } else if (c == '/') {
      sextet = 63;
    } else if (c == '=') {
      break;
    } else {
      return std::nullopt;
    }
    // Old bits may run off the top: no more than 12 are waiting at once. For "TWE=", count goes 6,
    // 12 (a byte out, 4 left), then 10 (a byte out, 2 left), and the last 2 are dropped.
    bits = (bits << 6) | sextet;
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

// Boost.JSON parses an integer as int64 when it fits and as uint64 only above that, so both kinds
// are tried. Negative numbers, and numbers written with a fraction such as 3.0, give nothing, just
// as an absent key does.
std::optional<std::uint64_t> unsignedField(const boost::json::object& object,
                                           std::string_view key) {
  const boost::json::value* value = object.if_contains(key);
  if (value == nullptr) return std::nullopt;
  if (const std::uint64_t* number = value->if_uint64()) return *number;
  if (const std::int64_t* number = value->if_int64(); number && *number >= 0) {
    return static_cast<std::uint64_t>(*number);
  }
  return std::nullopt;
}

std::optional<std::string> stringField(const boost::json::object& object,
                                       std::string_view key) {
  const boost::json::value* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

// Fails on the first thing out of shape instead of returning half a request. Only status and fault
// may be absent, and they become 0 and an empty string.
Result<RecordedRequest> parseRequest(const boost::json::value& value) {
  const boost::json::object* object = value.if_object();
  if (object == nullptr) return fail("a recorded request is not an object");
  RecordedRequest request;
  auto index = unsignedField(*object, "index");
  auto connection = unsignedField(*object, "connection");
  auto inFlight = unsignedField(*object, "in_flight");
  auto status = unsignedField(*object, "status");
  auto method = stringField(*object, "method");
  auto target = stringField(*object, "target");
  auto version = stringField(*object, "version");
  auto body = stringField(*object, "body");
  const boost::json::value* time = object->if_contains("time");
  const boost::json::value* headers = object->if_contains("headers");
  if (!index || !connection || !inFlight || !method || !target || !version ||
      !body || time == nullptr || headers == nullptr || !headers->is_array()) {
    return fail("a recorded request lacks a field: " +
                boost::json::serialize(value));
  }
  boost::system::error_code error;
  // to_number takes whole numbers as well as fractions, and sets `error` for a value that is no
  // number; it is checked together with the body below.
  request.time = time->to_number<double>(error);
  std::optional<std::string> decoded = decodeBase64(*body);
  if (error || !decoded) {
    return fail("a recorded request is malformed: " +
                boost::json::serialize(value));
  }
  request.index = *index;
  request.connection = *connection;
  request.inFlight = *inFlight;
  request.status = static_cast<int>(status.value_or(0));
  request.fault = stringField(*object, "fault").value_or("");
  request.method = std::move(*method);
  request.target = std::move(*target);
  request.version = std::move(*version);
  request.body = std::move(*decoded);
  // Headers come as an array of [name, value] pairs, since an object could not keep repeated
  // names.
  for (const boost::json::value& pair : headers->get_array()) {
    const boost::json::array* parts = pair.if_array();
    if (parts == nullptr || parts->size() != 2 || !(*parts)[0].is_string() ||
        !(*parts)[1].is_string()) {
      return fail("a recorded header is malformed: " +
                  boost::json::serialize(pair));
    }
    request.headers.emplace_back(std::string((*parts)[0].get_string()),
                                 std::string((*parts)[1].get_string()));
  }
  return request;
}

Result<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail("cannot read " + path.string());
  std::ostringstream text;
  // An empty file sets the fail bit of `text` here, as nothing was inserted; that is not an error,
  // and the result is an empty string.
  text << file.rdbuf();
  return Result<std::string>(boost::system::in_place_value, text.str());
}

bool writeFile(const std::filesystem::path& path, std::string_view text) {
  std::ofstream file(path, std::ios::binary);
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Flushing before the check brings out errors that the stream's buffer would otherwise hide
  // until the file is closed.
  return static_cast<bool>(file.flush());
}

// send may take only part of the data, so what it took is cut from the front until nothing is
// left. On a socket still connecting, the first wait also waits for the connection, and a refused
// one shows up as a failed send.
bool sendAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (!waitFor(fd, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a connection closed by the server into an EPIPE error; without it SIGPIPE
    // could end the whole test program.
    ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

}  // namespace

Headers sorted(Headers headers) {
  std::sort(headers.begin(), headers.end());
  return headers;
}

std::optional<std::string> RecordedRequest::header(
    std::string_view name) const {
  auto sameText = [](std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) {
                        // tolower is undefined for negative values other than EOF, and a char
                        // above 127 may be negative, hence the casts.
                        return std::tolower(static_cast<unsigned char>(x)) ==
                               std::tolower(static_cast<unsigned char>(y));
                      });
  };
  for (const auto& [key, value] : headers) {
    if (sameText(key, name)) return value;
  }
  return std::nullopt;
}

// All or nothing: one bad request or count fails the whole parse. The fault counts alone may be
// absent, which leaves the map empty.
Result<ServerRecords> parseServerRecords(std::string_view json) {
  boost::system::error_code error;
  boost::json::value value = boost::json::parse(json, error);
  if (error) return fail("records are not JSON: " + error.message());
  const boost::json::object* object = value.if_object();
  if (object == nullptr) return fail("records are not a JSON object");
  ServerRecords records;
  auto total = unsignedField(*object, "total_requests");
  auto connections = unsignedField(*object, "total_connections");
  auto maxInFlight = unsignedField(*object, "max_in_flight");
  const boost::json::value* requests = object->if_contains("requests");
  if (!total || !connections || !maxInFlight || requests == nullptr ||
      !requests->is_array()) {
    return fail("records lack a counter or the requests");
  }
  records.totalRequests = *total;
  records.totalConnections = *connections;
  records.maxInFlight = *maxInFlight;
  if (const boost::json::value* faults = object->if_contains("faults")) {
    const boost::json::object* counts = faults->if_object();
    if (counts == nullptr) return fail("the fault counts are not an object");
    for (const auto& [kind, count] : *counts) {
      auto number = unsignedField(*counts, kind);
      if (!number) return fail("a fault count is not a number");
      records.faults.emplace(std::string(kind), *number);
    }
  }
  for (const boost::json::value& item : requests->get_array()) {
    Result<RecordedRequest> request = parseRequest(item);
    if (!request) return request.error();
    records.requests.push_back(std::move(*request));
  }
  return records;
}

// The pid must go back to -1 as soon as the child has been reaped. The system may give the number
// to another process, which the destructor would then kill.
struct ScriptedServer::Child {
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  ~Child() {
    // The test for a positive pid matters: kill with -1 would signal every process it may reach.
    // The members are destroyed after this body, so the folder is removed only once the child is
    // dead.
    if (pid > 0) {
      kill(pid, SIGKILL);
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    closeFd(toStdin);
    closeFd(fromStdout);
  }

  // Sends one request on a fresh connection and returns the body of a 200
  // answer; the server neither records nor counts it.
  Result<std::string> control(std::string_view target) const;

  TempFolder folder;
  pid_t pid = -1;
  int toStdin = -1;
  int fromStdout = -1;
  int port = 0;
  bool ipv6 = false;
};

Result<std::string> ScriptedServer::Child::control(
    std::string_view target) const {
  // One deadline covers connecting, sending and receiving together.
  Clock::time_point deadline = Clock::now() + kControlTimeLimit;
  // Non-blocking, so that each wait goes through poll and its deadline; close-on-exec, so that a
  // process started meanwhile does not hold the connection open.
  int fd = socket(ipv6 ? AF_INET6 : AF_INET,
                  SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_storage address{};
  socklen_t length = 0;
  auto portBytes = htons(static_cast<std::uint16_t>(port));
  if (ipv6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = portBytes;
    v6->sin6_addr = in6addr_loopback;
    length = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = portBytes;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(sockaddr_in);
  }
  std::string answer;
  std::string failure;
  // A non-blocking connect usually reports EINPROGRESS, which only means that it goes on in the
  // background; sendAll waits for it.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 &&
      errno != EINPROGRESS) {
    failure = std::string("connect: ") + std::strerror(errno);
  } else {
    std::string request = "GET " + std::string(target) +
                          " HTTP/1.1\r\nHost: localhost\r\n"
                          "Connection: close\r\n\r\n";
    if (!sendAll(fd, request, deadline)) {
      failure = "cannot send to the scripted server";
    }
    std::array<char, 65536> buffer{};
    // The request asks for the connection to be closed, so the end of the stream marks the end of
    // the answer and no length has to be parsed. A failed send leaves `failure` set and skips the
    // loop.
    while (failure.empty()) {
      if (!waitFor(fd, POLLIN, deadline)) {
        failure = "no answer from the scripted server in time";
        break;
      }
      ssize_t count = recv(fd, buffer.data(), buffer.size(), 0);
      if (count > 0) {
        answer.append(buffer.data(), static_cast<std::size_t>(count));
      } else if (count == 0) {
        break;
      } else if (errno != EINTR && errno != EAGAIN) {
        failure = std::string("recv: ") + std::strerror(errno);
      }
    }
  }
  // Failures above are kept in a string instead of returned at once, so that this one close serves
  // every path.
  close(fd);
  if (!failure.empty()) return fail(failure);
  // The body is whatever follows the blank line: in "HTTP/1.1 200 OK\r\n\r\n{}" headEnd is 15, and
  // the body starts at 19.
  std::size_t headEnd = answer.find("\r\n\r\n");
  if (!answer.starts_with("HTTP/1.1 200 ") || headEnd == std::string::npos) {
    return fail("unexpected answer from the scripted server: " +
                answer.substr(0, answer.find("\r\n")));
  }
  return Result<std::string>(boost::system::in_place_value,
                             answer.substr(headEnd + 4));
}

ScriptedServer::ScriptedServer(std::unique_ptr<Child> child)
    : child_(std::move(child)) {}
// Defaulted here, not in the header, because unique_ptr needs the whole of Child to destroy it,
// and the header only declares it.
ScriptedServer::ScriptedServer(ScriptedServer&&) noexcept = default;
ScriptedServer& ScriptedServer::operator=(ScriptedServer&&) noexcept = default;
ScriptedServer::~ScriptedServer() = default;

Result<ScriptedServer> ScriptedServer::start(
    const ScriptedServerOptions& options) {
  // Made first, so that each early return below lets its destructor close the pipes, remove the
  // folder and, once the pid is set, kill the process.
  auto child = std::make_unique<Child>();
  child->ipv6 = options.ipv6;
  const std::filesystem::path& folder = child->folder.path();
  // TempFolder leaves its path empty when it could not make the folder.
  if (folder.empty()) return fail("no temporary folder for the server");
  std::filesystem::path scriptPath = folder / "script.json";
  if (!writeFile(scriptPath, options.script)) {
    return fail("cannot write " + scriptPath.string());
  }

  // The child's ends of the two pipes; Child does not own them, so they are closed by hand on each
  // path from here.
  int stdinRead = -1;
  int stdoutWrite = -1;
  if (!openPipe(stdinRead, child->toStdin)) return fail("pipe failed");
  if (!openPipe(child->fromStdout, stdoutWrite)) {
    close(stdinRead);
    return fail("pipe failed");
  }

  std::vector<std::string> arguments = {
      "python3",
      std::string(JSONBATCH_TEST_SOURCE_DIR) + "/server/scripted_server.py",
      "--script",
      scriptPath.string(),
      "--record",
      (folder / "records.json").string(),
      "--host",
      options.ipv6 ? "::1" : "127.0.0.1",
      "--lifetime",
      std::to_string(options.lifetime.count())};
  std::vector<char*> argv;
  // argv points into the strings of `arguments`, which must therefore neither change nor go away
  // until the spawn has returned. posix_spawnp needs the null pointer at the end.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copies, so the child keeps them as its stdin and stdout.
  posix_spawn_file_actions_adddup2(&actions, stdinRead, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, stdoutWrite, STDOUT_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t noSignals;
  // A child inherits the signal mask of the thread that starts it; with an empty one, signals the
  // test has blocked still reach the server.
  sigemptyset(&noSignals);
  posix_spawnattr_setsigmask(&attributes, &noSignals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  // posix_spawnp looks python3 up in PATH, and returns its error number instead of setting errno.
  int spawnError =
      posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(stdinRead);
  // If this copy of the write end stayed open, the read below would never see end of file when the
  // child dies early, and the whole time limit would run out.
  close(stdoutWrite);
  if (spawnError != 0) {
    return fail(std::string("cannot start python3: ") +
                std::strerror(spawnError));
  }
  child->pid = pid;

  // The first line is "PORT <number>"; the child prints nothing else.
  Clock::time_point deadline = Clock::now() + kStartTimeLimit;
  std::string line;
  // A pipe may deliver the line in pieces, so they are gathered until the newline has come.
  while (line.find('\n') == std::string::npos) {
    if (!waitFor(child->fromStdout, POLLIN, deadline)) {
      return fail("the scripted server printed no port in time");
    }
    std::array<char, 256> buffer{};
    ssize_t count = read(child->fromStdout, buffer.data(), buffer.size());
    // End of file before a full line means that the child has closed its stdout, most likely by
    // exiting. It is reaped here so that the message can say how it ended.
    if (count == 0) {
      int status = reap(pid, Clock::now() + kStopTimeLimit);
      child->pid = -1;
      return fail("the scripted server " + describeStatus(status) +
                  " before listening (its error is on stderr)");
    }
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("read: ") + std::strerror(errno));
    }
    line.append(buffer.data(), static_cast<std::size_t>(count));
  }
  int port = 0;
  // For "PORT 8080\n" sscanf stores 8080 and returns 1; any other wording, or a number outside 1
  // to 65535, is refused.
  if (std::sscanf(line.c_str(), "PORT %d", &port) != 1 || port <= 0 ||
      port > 65535) {
    return fail("unexpected first line from the scripted server: " + line);
  }
  child->port = port;
  return ScriptedServer(std::move(child));
}

int ScriptedServer::port() const { return child_->port; }

// -1 once stop() has reaped the child; the port, in contrast, keeps its value.
pid_t ScriptedServer::pid() const { return child_->pid; }

std::string ScriptedServer::url(std::string_view target) const {
  // An IPv6 address needs brackets in a URL, to set its colons apart from the one before the port.
  std::string host = child_->ipv6 ? "[::1]" : "127.0.0.1";
  return "http://" + host + ":" + std::to_string(child_->port) +
         std::string(target);
}

// Works only while the child runs, as it asks the server itself; after stop() the records are
// those that stop() returned.
Result<ServerRecords> ScriptedServer::records() const {
  Result<std::string> body = child_->control("/__records");
  if (!body) return body.error();
  return parseServerRecords(*body);
}

bool waitForRequests(const ScriptedServer& server, std::uint64_t count,
                     std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    Result<ServerRecords> records = server.records();
    // A query that fails counts as "not yet" and is tried again. More requests than `count` also
    // satisfy the wait.
    if (records && records->totalRequests >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Only the 200 status matters, which control has checked; the body is dropped.
Result<void> ScriptedServer::reset() const {
  Result<std::string> body = child_->control("/__reset");
  if (!body) return body.error();
  return {};
}

// Can succeed only once, since it leaves the pid at -1 and a second call fails at the first check.
Result<ServerRecords> ScriptedServer::stop() {
  if (child_->pid <= 0) return fail("the scripted server is not running");
  // The end of its stdin is what tells the server to finish, so this must come before the wait;
  // otherwise reap would sit out its limit and kill it.
  closeFd(child_->toStdin);
  int status = reap(child_->pid, Clock::now() + kStopTimeLimit);
  child_->pid = -1;
  // A server that had to be killed ends up here as "was killed by signal 9", and its records file
  // is not read.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail("the scripted server " + describeStatus(status));
  }
  // Read only after the exit, when the server can no longer be writing the file.
  Result<std::string> text = readFile(child_->folder.path() / "records.json");
  if (!text) return text.error();
  return parseServerRecords(*text);
}

}  // namespace jsonbatch::test
