/*
 * Starts real server programs for tests and reads back what they logged. Http2Service and
 * HttpProxy write what their server needs into a folder of their own, then put a Daemon in
 * daemon_, which spawns the program and waits for its port to accept connections. Certificates,
 * served files and configuration are therefore written before the spawn. A server's two output
 * streams end up in one log in that folder, which frames() and log() read and countStreams can
 * tally. Since daemon_ is declared after folder_, the process is killed before folder_ is
 * destroyed.
 */
#include "support/tls_proxy_servers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <thread>

#include "support/child_process.h"
#include "support/text_files.h"

// POSIX leaves this declaration to the program; through it a server inherits the test's
// environment.
extern char** environ;

namespace jsonbatch::test {

namespace {

using namespace std::chrono_literals;

}  // namespace

Daemon::Daemon(std::vector<std::string> arguments, int port,
               const std::filesystem::path& output) {
  // The pointers lead into the strings of `arguments`, the constructor's own copy, so they stay
  // valid until posix_spawn has returned.
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                   O_RDONLY, 0);
  // Standard error is left alone here, so complaints still show up in the test's output.
  if (output.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null",
                                     O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // File actions run in the order added, so standard output already is the log when standard
    // error becomes a copy of it.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) !=
      0) {
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pid_ > 0 && !accepts(port) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  // Probed once more, so a program that began to accept during the last sleep still counts as
  // ready.
  ready_ = pid_ > 0 && accepts(port);
}

Daemon::~Daemon() {
  // Without this check a failed spawn would lead to kill(-1, SIGKILL), which signals every process
  // the user may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

bool makeCertificates(const std::filesystem::path& folder) {
  writeFile(folder / "san.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  // The order matters: the fourth step signs server.csr with the CA key from the first. File names
  // are relative to `folder`, which runProcess is given.
  const std::vector<std::vector<std::string>> steps = {
      {"req", "-x509", "-newkey", "ec", "-pkeyopt",
       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "ca.key", "-out",
       "ca.pem", "-days", "2", "-subj", "/CN=jsonbatch test CA"},
      {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj",
       "/CN=localhost"},
      {"req", "-x509", "-newkey", "ec", "-pkeyopt",
       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "other.key", "-out",
       "other.pem", "-days", "2", "-subj", "/CN=another CA"},
      {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
       "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile",
       "san.cnf"},
      {"rehash", "trusted"},
  };
  std::filesystem::create_directory(folder / "trusted");
  for (const auto& step : steps) {
    // ca.pem exists only after the first step, so it is copied just before the hashing. copy_file
    // throws when the target exists, so a folder serves for one call.
    if (step[0] == "rehash") {
      std::filesystem::copy_file(folder / "ca.pem", folder / "trusted/ca.pem");
    }
    ProcessOutcome outcome = runProcess("/usr/bin/openssl", step, folder, 30s);
    if (outcome.exitStatus != 0) {
      ADD_FAILURE() << "openssl failed: " << outcome.err;
      return false;
    }
  }
  return true;
}

std::vector<std::string> nghttpdCommand(const std::filesystem::path& folder,
                                        int port,
                                        std::vector<std::string> options) {
  std::vector<std::string> command = {
      nghttpdProgram, "--address=127.0.0.1",
      "--htdocs=" + (folder / "htdocs").string()};
  // Options have to come before the positional port, key and certificate.
  command.insert(command.end(), options.begin(), options.end());
  command.insert(command.end(),
                 {std::to_string(port), (folder / "server.key").string(),
                  (folder / "server.pem").string()});
  return command;
}

StreamCounts countStreams(const std::string& log) {
  StreamCounts counts;
  int open = 0;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("SSL/TLS handshake completed") != std::string::npos) {
      ++counts.connections;
    } else if (line.find("; Open new stream") != std::string::npos) {
      ++counts.streams;
      // Streams of all connections share one count: open, open, closed, open gives 3 streams and 2
      // at once.
      counts.mostAtOnce = std::max(counts.mostAtOnce, ++open);
    } else if (line.find("stream_id=") != std::string::npos &&
               line.ends_with(" closed")) {
      --open;
    }
  }
  return counts;
}

void writeProxyConfig(const std::filesystem::path& path, int port,
                      const char* logLevel, std::string_view basicAuth) {
  std::string config = "Port " + std::to_string(port) +
                       "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                       "LogLevel " +
                       logLevel + "\nUser nobody\nGroup nogroup\n";
  if (!basicAuth.empty()) {
    config += "BasicAuth " + std::string(basicAuth) + "\n";
  }
  writeFile(path, config);
}

std::size_t occurrences(const std::string& text, const std::string& piece) {
  // Matches do not overlap: "aa" occurs once in "aaa". `piece` must hold at least one character,
  // as the search advances by its length.
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos;
       at = text.find(piece, at + piece.size())) {
    ++count;
  }
  return count;
}

bool installed(const char* program) { return access(program, X_OK) == 0; }

bool Http2Service::start(
    const std::vector<std::pair<std::string, std::string>>& files,
    std::vector<std::string> options) {
  if (!makeCertificates(folder())) return false;
  std::filesystem::create_directory(folder() / "htdocs");
  for (const auto& [name, content] : files) {
    writeFile(folder() / "htdocs" / name, content);
  }
  daemon_.emplace(nghttpdCommand(folder(), port_, std::move(options)), port_,
                  frameLog());
  EXPECT_TRUE(daemon_->ready()) << "nghttpd did not start";
  return daemon_->ready();
}

std::string Http2Service::hostPort() const {
  return "localhost:" + std::to_string(port_);
}

std::string Http2Service::url(std::string_view path) const {
  return "https://" + hostPort() + std::string(path);
}

std::string Http2Service::frames() const { return readFile(frameLog()); }

bool HttpProxy::start(const char* logLevel, std::string_view basicAuth) {
  const std::filesystem::path config = folder_.path() / "proxy.conf";
  writeProxyConfig(config, port_, logLevel, basicAuth);
  // With -d tinyproxy stays in the foreground, so the spawned pid remains the server that ~Daemon
  // kills.
  daemon_.emplace(
      std::vector<std::string>{tinyproxyProgram, "-d", "-c", config.string()},
      port_, folder_.path() / "proxy.log");
  EXPECT_TRUE(daemon_->ready()) << "tinyproxy did not start";
  return daemon_->ready();
}

std::string HttpProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string HttpProxy::log() const {
  return readFile(folder_.path() / "proxy.log");
}

}  // namespace jsonbatch::test
