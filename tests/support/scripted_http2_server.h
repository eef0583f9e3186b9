#pragma once

// Owns a scripted HTTP/2 server over TLS (tests/server/
// scripted_http2_server.py, whose top comment describes the script) on
// loopback, with the test CA's certificates (makeCertificates) in a folder
// of its own, and reads the streams it recorded. It plays what nghttpd
// cannot be told to: refused streams, GOAWAY, header lists of any size.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback.h"
#include "support/temp_folder.h"
#include "support/tls_proxy_servers.h"

namespace jsonbatch::test {

// The certificate the server shows: the one the test CA signed for
// localhost and 127.0.0.1, or the CA's own, which signed itself and names
// no host.
enum class ServedCertificate { signedByTheCa, selfSigned };

// One stream the server was asked to answer.
struct Http2Stream {
  std::uint64_t connection = 0;  // counted from 1
  std::uint64_t id = 0;          // the HTTP/2 stream id
  std::string body;              // the request's DATA
  std::size_t answer = 0;        // the index of the script's answer it got
  bool ended = false;            // whether the request had ended then
};

class ScriptedHttp2Server {
 public:
  // `script` is the JSON text of the script. False, with a test failure,
  // when the server could not start.
  bool start(std::string_view script,
             ServedCertificate certificate = ServedCertificate::signedByTheCa);

  // Where ca.pem, other.pem and trusted/ are.
  const std::filesystem::path& folder() const { return folder_.path(); }
  // "localhost:PORT".
  std::string hostPort() const;
  // "https://localhost:PORT" and `path`.
  std::string url(std::string_view path) const;
  // What the server has recorded so far, in the order the answers were
  // chosen.
  std::vector<Http2Stream> streams() const;

 private:
  TempFolder folder_;
  int port_ = unusedPort();
  std::optional<Daemon> daemon_;
};

}  // namespace jsonbatch::test
