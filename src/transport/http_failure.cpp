#include "transport/http_failure.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "base/ascii.h"
#include "platform/sockets.h"
#include "transport/curl_handles.h"
#include "transport/http_status.h"

namespace jsonbatch::transport {

namespace {

std::string withDetail(std::string_view cause, std::string_view detail) {
  if (detail.empty()) return std::string(cause);
  return fmt::format("{}: {}", cause, detail);
}

constexpr std::string_view kDialTimeout = "dial tcp: i/o timeout";

// Results of an exchange that had begun on its connection, rather than of
// making one.
bool endedOnTheStream(CURLcode result) {
  switch (result) {
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_SEND_FAIL_REWIND:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// libcurl's words for an HTTP/2 answer it stopped reading amid its
// headers: its own buffer of a response's header list (128 KiB) full,
// which its nghttp2 callback reports as failed, and nghttp2's bound on the
// frames one header block may take.
bool http2HeadersTooLarge(std::string_view errorBuffer) {
  return errorBuffer.find("nghttp2_session_mem_recv() returned -902:") !=
             std::string_view::npos ||
         errorBuffer.find("nghttp2_session_mem_recv() returned -905:") !=
             std::string_view::npos;
}

// Causes told by the socket's error number, in the words a socket layer
// uses, the same on every system.
std::string socketCause(long osErrno, std::string_view fallback) {
  switch (platform::classifySocketError(osErrno)) {
    case platform::SocketError::connectionRefused:
      return "connection refused";
    case platform::SocketError::connectionReset:
      return "connection reset by peer";
    case platform::SocketError::brokenPipe:
      return "broken pipe";
    case platform::SocketError::timedOut:
      return "i/o timeout";
    case platform::SocketError::networkUnreachable:
      return "network is unreachable";
    case platform::SocketError::hostUnreachable:
      return "no route to host";
    case platform::SocketError::none:
      return std::string(fallback);
    case platform::SocketError::other:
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

namespace {

// A host, in lower case and without an IPv6 address's brackets, and a port.
struct Endpoint {
  std::string host;
  long port = 0;
};

// libcurl's ports for a proxy that names none.
constexpr long kHttpProxyPort = 1080;
constexpr long kHttpsProxyPort = 443;

std::string bareHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return ascii::lowerCase(host);
}

long portNumber(std::string_view text) {
  long port = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), port);
  return error == std::errc() && end != text.data() ? port : 0;
}

// The host and port `address` names, its scheme guessed as libcurl guesses a
// proxy's; a proxy without a port goes to libcurl's, a service's to its
// scheme's.
std::optional<Endpoint> endpointOf(std::string_view address, bool isProxy) {
  const UrlHandle url(curl_url());
  if (!url) return std::nullopt;
  const std::string text(address);
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(),
                   CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  const CurlText host = urlPart(url.get(), CURLUPART_HOST);
  const CurlText scheme = urlPart(url.get(), CURLUPART_SCHEME);
  if (!host || !scheme) return std::nullopt;
  Endpoint endpoint{bareHost(host.get()), 0};
  if (const CurlText port = urlPart(url.get(), CURLUPART_PORT)) {
    endpoint.port = portNumber(port.get());
  } else if (isProxy) {
    endpoint.port = ascii::equalsIgnoringCase(scheme.get(), "https")
                        ? kHttpsProxyPort
                        : kHttpProxyPort;
  } else if (const CurlText known =
                 urlPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
    endpoint.port = portNumber(known.get());
  }
  return endpoint;
}

// The host and port libcurl names in "Failed to connect to HOST port PORT
// after ...": the proxy's when it went through one.
std::optional<Endpoint> dialedEndpoint(std::string_view errorBuffer) {
  constexpr std::string_view kFailed = "Failed to connect to ";
  constexpr std::string_view kPort = " port ";
  if (!errorBuffer.starts_with(kFailed)) return std::nullopt;
  errorBuffer.remove_prefix(kFailed.size());
  const std::size_t port = errorBuffer.find(kPort);
  if (port == std::string_view::npos) return std::nullopt;
  return Endpoint{bareHost(errorBuffer.substr(0, port)),
                  portNumber(errorBuffer.substr(port + kPort.size()))};
}

enum class Peer { proxy, service, unknown };

// Which of the two `reached` stands for, by its port first: a proxy and
// the service it forwards to seldom share one.
Peer peerOf(const Endpoint& reached, const Endpoint& proxy,
            const Endpoint& service) {
  const bool proxyPort = reached.port == proxy.port;
  if (proxyPort != (reached.port == service.port)) {
    return proxyPort ? Peer::proxy : Peer::service;
  }
  if (!proxyPort) return Peer::unknown;
  const bool proxyHost = reached.host == proxy.host;
  if (proxyHost != (reached.host == service.host)) {
    return proxyHost ? Peer::proxy : Peer::service;
  }
  return Peer::unknown;
}

bool isTlsFailure(CURLcode result) {
  switch (result) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

// Whether the proxy rather than the service failed the transfer: it could
// not be reached, its TLS failed, or it gave no tunnel. libcurl 7.88 does
// not say whether NO_PROXY exempted the host, so where it may have, the
// peer libcurl last dialed or reached tells.
bool failedAtProxy(const TransferFailure& failure) {
  if (failure.result == CURLE_COULDNT_RESOLVE_PROXY) return true;
  const std::optional<Endpoint> proxy = endpointOf(failure.proxy, true);
  const std::optional<Endpoint> service = endpointOf(failure.url, false);
  if (!proxy || !service) return false;
  // Without NO_PROXY libcurl takes the proxy for every host.
  Peer peer = Peer::proxy;
  if (failure.noProxy) {
    peer = Peer::unknown;
    if (!failure.peerIp.empty()) {
      peer = peerOf({bareHost(failure.peerIp), failure.peerPort}, *proxy,
                    *service);
    } else if (const auto dialed = dialedEndpoint(failure.errorBuffer)) {
      peer = peerOf(*dialed, *proxy, *service);
    }
  }
  if (peer != Peer::proxy) return false;
  // Only a tunnel's CONNECT is answered before the service is reached:
  // plain http goes to the service in the proxy's own exchange.
  const bool tunnel = ascii::startsWithIgnoringCase(failure.url, "https:");
  const bool tunnelStood = failure.connectCode != 0;
  switch (failure.result) {
    case CURLE_COULDNT_CONNECT:
      return true;
    case CURLE_OPERATION_TIMEDOUT:
      return !tunnelStood;
    default:
      break;
  }
  if (isTlsFailure(failure.result)) {
    return ascii::startsWithIgnoringCase(failure.proxy, "https:") &&
           (!tunnel || !tunnelStood);
  }
  // A connection of the hop's own whose CONNECT was never answered.
  return tunnel && !tunnelStood && failure.newConnections > 0;
}

// The cause as libcurl's result tells it, whoever failed the transfer.
std::string causeOfResult(const TransferFailure& failure) {
  const long osErrno = failure.osErrno;
  const std::string_view errorBuffer = failure.errorBuffer;
  const StreamNotes& notes = failure.notes;
  if (failure.result == CURLE_RECV_ERROR && http2HeadersTooLarge(errorBuffer)) {
    return "response headers too large";
  }
  // What ended the stream tells more than how libcurl then gave up: after
  // a refusal it has sent the request again as often as it would, and
  // after a GOAWAY the service was closing the connection. A connection
  // that a try after a refusal could not make tells its own cause.
  if (endedOnTheStream(failure.result)) {
    if (notes.refused) return "stream refused";
    if (notes.goawayLastStream) {
      return "connection closed by the service (GOAWAY)";
    }
  }
  switch (failure.result) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "no such host";
    case CURLE_COULDNT_CONNECT:
      if (platform::classifySocketError(osErrno) ==
          platform::SocketError::timedOut) {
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
      // Over HTTP/2 a service that hangs up leaves a stream cut short
      // (CURLE_PARTIAL_FILE); nothing at all means that libcurl's HTTP/2
      // layer ended the connection itself on what it could not decode, a
      // header field over 64 KiB say.
      if (notes.streamId != 0) return "malformed HTTP/2 response";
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
      return withDetail(ascii::lowerCase(curl_easy_strerror(failure.result)),
                        errorBuffer);
  }
}

std::string proxyCause(std::string_view proxy, std::string_view cause) {
  return fmt::format("proxy {}: {}", maskPassword(proxy), cause);
}

}  // namespace

std::string causeOfTransferFailure(const TransferFailure& failure) {
  if (failure.proxy.empty()) return causeOfResult(failure);
  if (failure.connectCode != 0 && failure.connectCode / 100 != 2) {
    return proxyCause(
        failure.proxy,
        standardStatusText(static_cast<int>(failure.connectCode)));
  }
  std::string cause = causeOfResult(failure);
  if (failedAtProxy(failure)) return proxyCause(failure.proxy, cause);
  return cause;
}

}  // namespace jsonbatch::transport
