/*
 * Plays the client side of a Python HTTP/2 server that a test scripts. Starting it writes the
 * certificates and the script into the object's folder, then launches the daemon with the paths of
 * those files. The server appends what it saw to streams.jsonl in the same folder, and reading the
 * streams parses that file afresh, one JSON object a line.
 */
#include "support/scripted_http2_server.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <sstream>

#include "support/text_files.h"

namespace jsonbatch::test {

namespace {

// Stops at the first character outside the alphabet, so padding ends the text: "TWE=" gives the
// sextets 19, 22 and 4, and from them the bytes 77 and 97, "Ma".
std::string decodeBase64(std::string_view text) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const std::size_t sextet = kAlphabet.find(c);
    if (sextet == std::string_view::npos) break;
    bits = (bits << 6) | static_cast<std::uint32_t>(sextet);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

}  // namespace

bool ScriptedHttp2Server::start(std::string_view script,
                                ServedCertificate certificate) {
  // The certificates and the script must be on disk before the daemon starts, as it is given only
  // their paths.
  if (!makeCertificates(folder())) return false;
  const bool own = certificate == ServedCertificate::selfSigned;
  writeFile(folder() / "script.json", script);
  daemon_.emplace(
      std::vector<std::string>{
          JSONBATCH_TEST_PYTHON,
          "-B",
          std::string(JSONBATCH_TEST_SOURCE_DIR) +
              "/server/scripted_http2_server.py",
          "--port",
          std::to_string(port_),
          "--cert",
          (folder() / (own ? "ca.pem" : "server.pem")).string(),
          "--key",
          (folder() / (own ? "ca.key" : "server.key")).string(),
          "--script",
          (folder() / "script.json").string(),
          "--record",
          (folder() / "streams.jsonl").string(),
      },
      port_, folder() / "server.log");
  // EXPECT_TRUE notes the failure and carries on, so the caller still gets false from the return
  // below.
  EXPECT_TRUE(daemon_->ready()) << "the scripted HTTP/2 server did not start: "
                                << readFile(folder() / "server.log");
  return daemon_->ready();
}

std::string ScriptedHttp2Server::hostPort() const {
  return "localhost:" + std::to_string(port_);
}

std::string ScriptedHttp2Server::url(std::string_view path) const {
  return "https://" + hostPort() + std::string(path);
}

std::vector<Http2Stream> ScriptedHttp2Server::streams() const {
  std::vector<Http2Stream> streams;
  std::istringstream lines(readFile(folder() / "streams.jsonl"));
  std::string line;
  while (std::getline(lines, line)) {
    boost::system::error_code error;
    const boost::json::value value = boost::json::parse(line, error);
    const boost::json::object* object = value.if_object();
    // A line that does not parse fails the test but is skipped, so the other streams are still
    // returned.
    if (error || object == nullptr) {
      ADD_FAILURE() << "a stream's record is not a JSON object: " << line;
      continue;
    }
    // at() and the as_ and to_number calls throw when a field is absent or of another type.
    Http2Stream stream;
    stream.connection = object->at("connection").to_number<std::uint64_t>();
    stream.id = object->at("stream").to_number<std::uint64_t>();
    stream.body = decodeBase64(object->at("body").as_string());
    stream.answer = object->at("answer").to_number<std::size_t>();
    stream.ended = object->at("ended").as_bool();
    streams.push_back(std::move(stream));
  }
  return streams;
}

}  // namespace jsonbatch::test
