#pragma once

// Third-party servers the end-to-end tests start on loopback: nghttpd with a
// test CA's certificate for HTTP/2 over TLS, and tinyproxy as an HTTP proxy.
// Each runs while its owner lives, its files in the test's own folder.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace jsonbatch::test {

inline constexpr const char* nghttpdProgram = "/usr/sbin/nghttpd";
inline constexpr const char* tinyproxyProgram = "/usr/bin/tinyproxy";

// A loopback port nothing listened on a moment ago: bound, then let go.
int unusedPort();

// Whether something accepts connections on the loopback port.
bool accepts(int port);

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
void writeProxyConfig(const std::filesystem::path& path, int port,
                      const char* logLevel);

std::size_t occurrences(const std::string& text, const std::string& piece);

}  // namespace jsonbatch::test
