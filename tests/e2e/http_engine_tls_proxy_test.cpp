// The exchange engine through TLS with HTTP/2 (nghttpd) and through an HTTP
// proxy (tinyproxy), each started by the test on loopback with its own
// files in a temporary folder. What the servers log tells what reached them.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "batch/http_engine.h"
#include "support/child_process.h"
#include "support/scripted_server.h"
#include "support/temp_folder.h"

extern char** environ;

namespace jsonbatch::batch {
namespace {

using namespace std::chrono_literals;

int unusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  int port = 0;
  if (fd >= 0 && bind(fd, generic, length) == 0 &&
      getsockname(fd, generic, &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  bool connected = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address),
                                      sizeof address) == 0;
  if (fd >= 0) close(fd);
  return connected;
}

// A server program running while its owner lives; killed and reaped when it
// goes. With an `output` file, both its output streams go there, since the
// servers log to either; without, its standard output is dropped.
class Daemon {
 public:
  Daemon(std::vector<std::string> arguments, int port,
         const std::filesystem::path& output = {}) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                     O_RDONLY, 0);
    if (output.empty()) {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null",
                                       O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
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
    ready_ = pid_ > 0 && accepts(port);
  }
  ~Daemon() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string readFile(const std::filesystem::path& path) {
  std::ostringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

// Restores an environment variable when the test ends.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class Client {
 public:
  // The engine reads the network settings from the environment as the
  // program does.
  void open() {
    Result<CurlGlobal> global = CurlGlobal::init();
    ASSERT_TRUE(global) << global.error().text;
    global_.emplace(std::move(*global));
    HttpEngineOptions options;
    options.idleLimit = 5s;
    options.network = networkEnvironmentFromProcess();
    Result<HttpEngine> engine = HttpEngine::create(*global_, options);
    ASSERT_TRUE(engine) << engine.error().text;
    engine_.emplace(std::move(*engine));
  }

  // At most `limit` in flight, as a job run drives the engine; the outcomes
  // in request order.
  std::vector<HttpOutcome> exchangeAll(const std::vector<HttpRequest>& requests,
                                       std::size_t limit) {
    EXPECT_TRUE(engine_->setConnectionsPerHost(static_cast<long>(limit)));
    std::vector<HttpOutcome> outcomes(requests.size());
    std::vector<HttpCompletion> completed;
    std::size_t next = 0;
    std::size_t done = 0;
    while (done < requests.size()) {
      while (next < requests.size() && engine_->inFlight() < limit) {
        engine_->start(requests[next], next);
        ++next;
      }
      completed.clear();
      engine_->waitForCompletions(completed);
      for (HttpCompletion& completion : completed) {
        outcomes.at(completion.tag) = std::move(completion.outcome);
        ++done;
      }
    }
    return outcomes;
  }

  HttpOutcome exchange(HttpRequest request) {
    engine_->start(std::move(request), 1);
    std::vector<HttpCompletion> completed;
    while (completed.empty() && engine_->inFlight() > 0) {
      engine_->waitForCompletions(completed);
    }
    if (completed.size() != 1) return {};
    return std::move(completed[0].outcome);
  }

 private:
  std::optional<CurlGlobal> global_;
  std::optional<HttpEngine> engine_;
};

// A test CA, a certificate it signed for localhost and 127.0.0.1, the CA
// again in a hashed folder, and another CA that signed nothing.
bool makeCertificates(const std::filesystem::path& folder) {
  writeFile(folder / "san.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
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
    if (step[0] == "rehash") {
      std::filesystem::copy_file(folder / "ca.pem", folder / "trusted/ca.pem");
    }
    test::ProcessOutcome outcome =
        test::runProcess("/usr/bin/openssl", step, folder, 30s);
    if (outcome.exitStatus != 0) {
      ADD_FAILURE() << "openssl failed: " << outcome.err;
      return false;
    }
  }
  return true;
}

// nghttpd on loopback serving the folder's htdocs with the certificate
// makeCertificates made there.
std::vector<std::string> nghttpdCommand(const std::filesystem::path& folder,
                                        int port,
                                        std::vector<std::string> options = {}) {
  std::vector<std::string> command = {
      "/usr/sbin/nghttpd", "--address=127.0.0.1",
      "--htdocs=" + (folder / "htdocs").string()};
  command.insert(command.end(), options.begin(), options.end());
  command.insert(command.end(),
                 {std::to_string(port), (folder / "server.key").string(),
                  (folder / "server.pem").string()});
  return command;
}

// What nghttpd's frame log (--verbose) tells: the TLS connections it
// accepted, the streams opened on them, and the most open at once.
struct StreamCounts {
  int connections = 0;
  int streams = 0;
  int mostAtOnce = 0;
};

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
      counts.mostAtOnce = std::max(counts.mostAtOnce, ++open);
    } else if (line.find("stream_id=") != std::string::npos &&
               line.ends_with(" closed")) {
      --open;
    }
  }
  return counts;
}

// tinyproxy on loopback; at the Connect level it logs each request line.
void writeProxyConfig(const std::filesystem::path& path, int port,
                      const char* logLevel) {
  writeFile(path, "Port " + std::to_string(port) +
                      "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                      "LogLevel " +
                      logLevel + "\nUser nobody\nGroup nogroup\n");
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

TEST(HttpEngineTls, SpeaksHttp2WithTheCaTheEnvironmentTrusts) {
  if (access("/usr/sbin/nghttpd", X_OK) != 0) {
    GTEST_SKIP() << "nghttpd is not installed (scripts/setup.sh)";
  }
  test::TempFolder temp;
  ASSERT_TRUE(makeCertificates(temp.path()));
  std::filesystem::create_directory(temp.path() / "htdocs");
  writeFile(temp.path() / "htdocs" / "item.json", R"({"id":1})");
  int port = unusedPort();
  Daemon server(nghttpdCommand(temp.path(), port), port);
  ASSERT_TRUE(server.ready()) << "nghttpd did not start";
  std::string base = "https://localhost:" + std::to_string(port);

  // nghttpd speaks nothing but HTTP/2, so an answer means HTTP/2 was used.
  {
    ScopedVariable trust("SSL_CERT_FILE", (temp.path() / "ca.pem").string());
    Client client;
    ASSERT_NO_FATAL_FAILURE(client.open());
    HttpOutcome found = client.exchange({"GET", base + "/item.json", {}, ""});
    ASSERT_FALSE(found.failed()) << found.failure;
    EXPECT_EQ(found.response->statusText, "200 OK");
    EXPECT_EQ(found.response->body, R"({"id":1})");
    HttpOutcome missing = client.exchange({"GET", base + "/none", {}, ""});
    ASSERT_FALSE(missing.failed()) << missing.failure;
    EXPECT_EQ(missing.response->statusText, "404 Not Found");
  }
  {
    ScopedVariable other("SSL_CERT_FILE", (temp.path() / "other.pem").string());
    ScopedVariable trust("SSL_CERT_DIR", (temp.path() / "trusted").string());
    Client client;
    ASSERT_NO_FATAL_FAILURE(client.open());
    HttpOutcome found = client.exchange({"GET", base + "/item.json", {}, ""});
    EXPECT_FALSE(found.failed()) << found.failure;
  }

  ScopedVariable other("SSL_CERT_FILE", (temp.path() / "other.pem").string());
  Client client;
  ASSERT_NO_FATAL_FAILURE(client.open());
  HttpOutcome untrusted = client.exchange({"GET", base + "/item.json", {}, ""});
  std::string prefix =
      "Get \"" + base + "/item.json\": tls: failed to verify certificate";
  EXPECT_EQ(untrusted.failure.substr(0, prefix.size()), prefix)
      << untrusted.failure;
}

TEST(HttpEngineTls, MultiplexesManyExchangesOnOneConnectionWithinTheLimit) {
  if (access("/usr/sbin/nghttpd", X_OK) != 0) {
    GTEST_SKIP() << "nghttpd is not installed (scripts/setup.sh)";
  }
  test::TempFolder temp;
  ASSERT_TRUE(makeCertificates(temp.path()));
  std::filesystem::create_directory(temp.path() / "htdocs");
  // Large enough that a stream outlasts the start of the next ones.
  std::string large(256 * 1024, 'x');
  writeFile(temp.path() / "htdocs" / "large", large);
  int port = unusedPort();
  Daemon server(
      nghttpdCommand(temp.path(), port, {"--verbose", "--echo-upload"}), port,
      temp.path() / "frames.log");
  ASSERT_TRUE(server.ready()) << "nghttpd did not start";
  std::string base = "https://localhost:" + std::to_string(port);

  ScopedVariable trust("SSL_CERT_FILE", (temp.path() / "ca.pem").string());
  Client client;
  ASSERT_NO_FATAL_FAILURE(client.open());
  // Every fifth one a POST, whose body the server sends back.
  std::vector<HttpRequest> requests;
  for (int i = 0; i < 200; ++i) {
    if (i % 5 == 0) {
      requests.push_back({"POST",
                          base + "/echo",
                          {{"Content-Type", "application/json"}},
                          R"({"n":)" + std::to_string(i) + "}"});
    } else {
      requests.push_back({"GET", base + "/large", {}, ""});
    }
  }
  constexpr std::size_t kLimit = 20;
  std::vector<HttpOutcome> outcomes = client.exchangeAll(requests, kLimit);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    ASSERT_FALSE(outcomes[i].failed()) << i << ": " << outcomes[i].failure;
    EXPECT_EQ(outcomes[i].response->statusText, "200 OK") << i;
    EXPECT_TRUE(outcomes[i].response->body ==
                (requests[i].method == "POST" ? requests[i].body : large))
        << i;
  }

  StreamCounts counts = countStreams(readFile(temp.path() / "frames.log"));
  EXPECT_EQ(counts.streams, 200);
  EXPECT_EQ(counts.connections, 1);
  EXPECT_LE(counts.mostAtOnce, static_cast<int>(kLimit));
  // The exchanges shared the connection at once, not one after another.
  EXPECT_GT(counts.mostAtOnce, 1);
}

TEST(HttpEngineProxy, TunnelsHttpsAndStillVerifiesTheCertificate) {
  if (access("/usr/sbin/nghttpd", X_OK) != 0 ||
      access("/usr/bin/tinyproxy", X_OK) != 0) {
    GTEST_SKIP() << "nghttpd or tinyproxy is not installed (scripts/setup.sh)";
  }
  test::TempFolder temp;
  ASSERT_TRUE(makeCertificates(temp.path()));
  std::filesystem::create_directory(temp.path() / "htdocs");
  writeFile(temp.path() / "htdocs" / "item.json", R"({"id":1})");
  int port = unusedPort();
  Daemon server(nghttpdCommand(temp.path(), port), port);
  ASSERT_TRUE(server.ready()) << "nghttpd did not start";
  int proxyPort = unusedPort();
  writeProxyConfig(temp.path() / "proxy.conf", proxyPort, "Connect");
  Daemon proxy(
      {"/usr/bin/tinyproxy", "-d", "-c", (temp.path() / "proxy.conf").string()},
      proxyPort, temp.path() / "proxy.log");
  ASSERT_TRUE(proxy.ready()) << "tinyproxy did not start";
  std::string url = "https://localhost:" + std::to_string(port) + "/item.json";

  ScopedVariable variable("HTTPS_PROXY",
                          "http://127.0.0.1:" + std::to_string(proxyPort));
  ScopedVariable exempt("NO_PROXY", "");
  struct Case {
    const char* trusted;
    std::string failurePrefix;  // empty: the answer arrives
  };
  const Case cases[] = {
      {"ca.pem", ""},
      {"other.pem", "Get \"" + url + "\": tls: failed to verify certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trusted);
    ScopedVariable trust("SSL_CERT_FILE", (temp.path() / c.trusted).string());
    Client client;
    ASSERT_NO_FATAL_FAILURE(client.open());
    HttpOutcome outcome = client.exchange({"GET", url, {}, ""});
    if (c.failurePrefix.empty()) {
      ASSERT_FALSE(outcome.failed()) << outcome.failure;
      EXPECT_EQ(outcome.response->body, R"({"id":1})");
    } else {
      EXPECT_EQ(outcome.failure.substr(0, c.failurePrefix.size()),
                c.failurePrefix)
          << outcome.failure;
    }
  }
  // Each went through a tunnel, never straight to the server.
  EXPECT_EQ(occurrences(readFile(temp.path() / "proxy.log"),
                        "CONNECT localhost:" + std::to_string(port) + " "),
            2u);
}

TEST(HttpEngineProxy, GoesThroughTheProxyUnlessTheHostIsExempt) {
  if (access("/usr/bin/tinyproxy", X_OK) != 0) {
    GTEST_SKIP() << "tinyproxy is not installed (scripts/setup.sh)";
  }
  auto service = test::ScriptedServer::start({.script = R"({"routes": [
      {"prefix": "/", "response": {"body": "fine"}}]})"});
  ASSERT_TRUE(service) << service.error().text;
  test::TempFolder temp;
  int port = unusedPort();
  writeProxyConfig(temp.path() / "proxy.conf", port, "Critical");
  Daemon proxy(
      {"/usr/bin/tinyproxy", "-d", "-c", (temp.path() / "proxy.conf").string()},
      port);
  ASSERT_TRUE(proxy.ready()) << "tinyproxy did not start";
  std::string proxyUrl = "http://127.0.0.1:" + std::to_string(port);

  struct Case {
    const char* name;
    const char* variable;
    const char* noProxy;
    bool proxied;
  };
  const Case cases[] = {
      {"upper case", "HTTP_PROXY", "", true},
      {"lower case", "http_proxy", "", true},
      {"exempt", "HTTP_PROXY", "127.0.0.1", false},
      {"only for https", "HTTPS_PROXY", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedVariable variable(c.variable, proxyUrl);
    ScopedVariable exempt("NO_PROXY", c.noProxy);
    Client client;
    ASSERT_NO_FATAL_FAILURE(client.open());
    ASSERT_TRUE(service->reset());
    HttpOutcome outcome = client.exchange({"GET", service->url("/p"), {}, ""});
    ASSERT_FALSE(outcome.failed()) << outcome.failure;
    EXPECT_EQ(outcome.response->body, "fine");
    auto records = service->records();
    ASSERT_TRUE(records) << records.error().text;
    ASSERT_EQ(records->requests.size(), 1u);
    // The proxy announces itself to the service.
    EXPECT_EQ(records->requests[0].header("Via").has_value(), c.proxied);
  }
}

}  // namespace
}  // namespace jsonbatch::batch
