#include "transport/http_failure.h"

#include <fmt/format.h>

#include "base/ascii.h"
#include "platform/platform.h"

namespace jsonbatch::transport {

namespace {

std::string withDetail(std::string_view cause, std::string_view detail) {
  if (detail.empty()) return std::string(cause);
  return fmt::format("{}: {}", cause, detail);
}

constexpr std::string_view kDialTimeout = "dial tcp: i/o timeout";

// Causes told by the socket's error number, in the words a socket layer
// uses, the same on every system.
std::string socketCause(long osErrno, std::string_view fallback) {
  switch (platform::classifySocketError(osErrno)) {
    case platform::SocketError::kConnectionRefused:
      return "connection refused";
    case platform::SocketError::kConnectionReset:
      return "connection reset by peer";
    case platform::SocketError::kBrokenPipe:
      return "broken pipe";
    case platform::SocketError::kTimedOut:
      return "i/o timeout";
    case platform::SocketError::kNetworkUnreachable:
      return "network is unreachable";
    case platform::SocketError::kHostUnreachable:
      return "no route to host";
    case platform::SocketError::kNone:
      return std::string(fallback);
    case platform::SocketError::kOther:
      break;
  }
  return platform::socketErrorText(osErrno);
}

}  // namespace

Failure exchangeFailure(std::string_view method, std::string_view url,
                        std::string_view cause) {
  std::string name = ascii::lowerCase(method);
  if (!name.empty()) name[0] = ascii::toUpper(name[0]);
  return fail(fmt::format("{} {}: {}", name, quotedAddress(url), cause));
}

Result<void> checkHeader(const HttpHeader& header) {
  bool nameValid = !header.name.empty();
  for (char c : header.name) {
    if (!ascii::isTokenChar(c)) nameValid = false;
  }
  if (!nameValid) {
    return fail(fmt::format("invalid header field name \"{}\"", header.name));
  }
  // The value itself may be a secret, so only its header is named.
  if (header.value.find_first_of(std::string_view("\r\n\0", 3)) !=
      std::string::npos) {
    return fail(
        fmt::format("invalid header field value for \"{}\"", header.name));
  }
  return {};
}

std::string causeOfTransferFailure(CURLcode result, long osErrno,
                                   std::string_view errorBuffer) {
  switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "no such host";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "proxy: no such host";
    case CURLE_COULDNT_CONNECT:
      if (platform::classifySocketError(osErrno) ==
          platform::SocketError::kTimedOut) {
        return std::string(kDialTimeout);
      }
      return socketCause(osErrno, "connection refused");
    case CURLE_OPERATION_TIMEDOUT:
      // The engine gives libcurl only the connect limit; the idle limit is
      // its own and reads plain "i/o timeout", so the two stay apart.
      return std::string(kDialTimeout);
    case CURLE_SEND_FAIL_REWIND:
      // A POST whose connection died after its body left: the engine
      // refuses to send it twice, and the service hung up without a word.
      return "EOF";
    case CURLE_SEND_ERROR:
      return socketCause(osErrno, "EOF");
    case CURLE_RECV_ERROR:
      // libcurl's own limit on a response's headers in all, not the peer
      // hanging up.
      if (osErrno == 0 &&
          errorBuffer.starts_with("Too large response headers")) {
        return "response headers too large";
      }
      return socketCause(osErrno, "EOF");
    case CURLE_GOT_NOTHING:
      return "EOF";
    case CURLE_PARTIAL_FILE:
      return "unexpected EOF";
    case CURLE_PEER_FAILED_VERIFICATION:
      return withDetail("tls: failed to verify certificate", errorBuffer);
    case CURLE_SSL_CONNECT_ERROR:
      return withDetail("tls: handshake failure", errorBuffer);
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
      return withDetail("tls: cannot load the trusted certificates",
                        errorBuffer);
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return withDetail("tls", errorBuffer);
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "unsupported protocol scheme";
    case CURLE_URL_MALFORMAT:
      return withDetail("invalid URL", errorBuffer);
    case CURLE_BAD_CONTENT_ENCODING:
      return withDetail("gzip: invalid data", errorBuffer);
    case CURLE_WEIRD_SERVER_REPLY:
      return withDetail("malformed HTTP response", errorBuffer);
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return withDetail("http2", errorBuffer);
    case CURLE_OUT_OF_MEMORY:
      return "out of memory";
    default:
      return withDetail(ascii::lowerCase(curl_easy_strerror(result)),
                        errorBuffer);
  }
}

}  // namespace jsonbatch::transport
