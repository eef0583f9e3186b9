#pragma once

// Third-party servers the end-to-end tests start on loopback: nghttpd with a
// test CA's certificate for HTTP/2 over TLS, and tinyproxy as an HTTP proxy.
// Each runs while its owner lives, its files in the test's own folder.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/loopback.h"
#include "support/scoped_env.h"
#include "support/temp_folder.h"

namespace jsonbatch::test {

inline constexpr const char* nghttpdProgram = "/usr/sbin/nghttpd";
inline constexpr const char* tinyproxyProgram = "/usr/bin/tinyproxy";

// A server program running while its owner lives; killed and reaped when it
// goes. With an `output` file, both its output streams go there, since the
// servers log to either; without, its standard output is dropped.
class Daemon {
 public:
  // Waits, up to 10 s, until the program accepts connections on `port`.
  Daemon(std::vector<std::string> arguments, int port,
         const std::filesystem::path& output = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// In `folder`: a test CA (ca.pem), a certificate it signed for localhost
// and 127.0.0.1 (server.pem, server.key), the CA again in a hashed folder
// (trusted/), and another CA that signed nothing (other.pem). Reports a
// test failure and returns false when openssl fails.
bool makeCertificates(const std::filesystem::path& folder);

// nghttpd on loopback serving the folder's htdocs with the certificate
// makeCertificates made there.
std::vector<std::string> nghttpdCommand(const std::filesystem::path& folder,
                                        int port,
                                        std::vector<std::string> options = {});

// What nghttpd's frame log (--verbose) tells: the TLS connections it
// accepted, the streams opened on them, and the most open at once.
struct StreamCounts {
  int connections = 0;
  int streams = 0;
  int mostAtOnce = 0;
};

StreamCounts countStreams(const std::string& log);

// tinyproxy's configuration for loopback; at the Connect level it logs each
// request line, e.g. "Request (file descriptor 4): GET http://h:1/p HTTP/1.1".
// With `basicAuth` ("user password") it answers 407 to a request without
// those credentials.
void writeProxyConfig(const std::filesystem::path& path, int port,
                      const char* logLevel, std::string_view basicAuth = {});

std::size_t occurrences(const std::string& text, const std::string& piece);

// Whether `program` is there to be run.
bool installed(const char* program);

// nghttpd on loopback with the test CA's certificates (makeCertificates),
// all in a folder of its own, serving files from its htdocs; what it writes,
// the frames too with "--verbose", goes to frameLog().
class Http2Service {
 public:
  // `files` (name, content) go into htdocs; `options` to nghttpd besides
  // its address and certificate. False, with a test failure, when it could
  // not start.
  bool start(const std::vector<std::pair<std::string, std::string>>& files,
             std::vector<std::string> options = {});

  // Where ca.pem, other.pem and trusted/ are.
  const std::filesystem::path& folder() const { return folder_.path(); }
  // "localhost:PORT".
  std::string hostPort() const;
  // "https://localhost:PORT" and `path`.
  std::string url(std::string_view path) const;
  std::filesystem::path frameLog() const { return folder() / "frames.log"; }
  std::string frames() const;

 private:
  TempFolder folder_;
  int port_ = unusedPort();
  std::optional<Daemon> daemon_;
};

// tinyproxy on loopback logging at `logLevel` (writeProxyConfig) to log(),
// its files in a folder of its own.
class HttpProxy {
 public:
  // False, with a test failure, when it could not start. `basicAuth` as
  // writeProxyConfig takes it.
  bool start(const char* logLevel, std::string_view basicAuth = {});

  // "http://127.0.0.1:PORT", for the proxy variables.
  std::string url() const;
  std::string log() const;

 private:
  TempFolder folder_;
  int port_ = unusedPort();
  std::optional<Daemon> daemon_;
};

// Where a plain request to a loopback service goes when the variable
// `variable` names the proxy and NO_PROXY is `noProxy`: through the proxy,
// or straight to the service.
struct ProxyCase {
  const char* name;
  const char* variable;
  const char* noProxy;
  bool proxied;
};

// The environment of `proxyCase`, with `proxy` as the proxy, while it
// lives.
class ProxyVariables {
 public:
  ProxyVariables(const ProxyCase& proxyCase, const HttpProxy& proxy)
      : variable_(proxyCase.variable, proxy.url()),
        exempt_("NO_PROXY", proxyCase.noProxy) {}

 private:
  ScopedEnv variable_;
  ScopedEnv exempt_;
};

}  // namespace jsonbatch::test
