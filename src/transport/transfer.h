#pragma once

// One exchange of the engine's (transport/http_engine.h) as libcurl runs it:
// the state kept between hops and between reuses, and the callbacks libcurl
// calls with it. Everything here runs on the thread that waits for
// completions.

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "transport/curl_handles.h"
#include "transport/http_engine.h"
#include "transport/http_types.h"
#include "transport/stream_notes.h"
#include "transport/transport.h"

namespace jsonbatch::transport {

using Clock = std::chrono::steady_clock;

struct Transfer;

// Which transfer opened each socket that is still open. libcurl closes a
// socket when its connection goes, which may be long after the exchange
// that opened it, or while the engine itself is being taken down.
struct SocketBook {
  std::unordered_map<curl_socket_t, Transfer*> owners;
};

// One exchange in progress, with everything it needs kept between uses so
// that a reused transfer allocates as little as possible.
struct Transfer {
  EasyHandle easy;
  UrlHandle url;  // made on the first redirect, then kept
  std::size_t activeIndex = 0;

  std::uint64_t tag = 0;
  HttpRequest request;  // the current hop
  // Failure texts name the method the exchange began with, also after a
  // redirect turned it into a GET.
  std::string firstMethod;
  // How much of the current hop's body libcurl has taken.
  std::size_t bodySent = 0;
  // The sockets opened for the current hop, and when one of them was first
  // seen connected: a TLS handshake runs from then until libcurl reports it
  // done. A hop on a kept connection opens none.
  std::vector<curl_socket_t> sockets;
  SocketBook* book = nullptr;
  // Why the hop's last socket could not be opened; libcurl keeps no word
  // of it and would report a refused connection.
  long socketError = 0;
  std::optional<Clock::time_point> connectedAt;
  // The proxy the hop's scheme goes through, as the environment gives it;
  // empty for none. libcurl alone knows whether the host was exempt.
  const std::string* proxy = nullptr;
  // What libcurl's texts told of the hop's HTTP/2 streams; read over https
  // alone, the only way the engine speaks HTTP/2.
  StreamNotes notes;
  bool gzip = false;
  // Whether the hop goes to the origin (scheme, host and port) the exchange
  // began with, the only one its credentials are for.
  bool sendCredentials = true;
  std::string firstOrigin;
  int redirects = 0;

  std::string body;
  // Set at the current hop's first body byte: whether the body goes to the
  // sink (a final response), or is dropped (a redirect's).
  enum class BodyGoes {
    undecided,
    toSink,
    nowhere
  } bodyGoes = BodyGoes::undecided;
  BodySink* sink = nullptr;  // for the whole exchange, or none
  std::string statusText;
  bool standardPhrase = false;
  std::string location;
  // Between a status line and the blank line that ends its headers.
  bool inHeaders = false;
  // The names of the fields to keep, the engine's own; null when it keeps
  // none, and then header lines go to a callback that never looks.
  const std::vector<std::string>* keptNames = nullptr;
  // Those of the current response's fields that are kept so far; whether
  // the last line was one, which a folded continuation line belongs to.
  std::vector<HttpHeader> keptHeaders;
  bool lastLineKept = false;
  // The sink wanted no more of the body: the hop is paused, to be taken off
  // its connection once libcurl has returned.
  bool refused = false;

  // What the current hop has moved: header bytes received, and body bytes
  // received (as they came, before any unpacking) and sent. Each kilobyte
  // has to follow the one before within the idle limit.
  std::uint64_t headerBytes = 0;
  std::uint64_t bodyBytes = 0;
  std::uint64_t movedAtMark = 0;
  Clock::time_point owedSince;

  std::string headerLines;
  std::vector<std::size_t> headerOffsets;
  std::vector<curl_slist> headerNodes;
  // What goes to a proxy alone: the caller's Proxy-Authorization, or
  // nothing.
  std::string proxyHeaderLine;
  curl_slist proxyHeaderNode{};
  std::array<char, CURL_ERROR_SIZE> errorBuffer{};
};

// A transfer whose easy handle is set up with what stays the same for every
// exchange: the callbacks, `share`, the limits, the user agent and the
// certificates in `options`, and `book` for its sockets. `options` has to
// outlive the transfer, which reads the names of the kept fields there.
// Null when libcurl cannot make an easy handle.
std::unique_ptr<Transfer> newTransfer(const HttpEngineOptions& options,
                                      CURLSH* share, SocketBook& book);

// Sets everything that may differ from one hop to the next: the request's
// address, method, body and headers, the proxy for its scheme, and a fresh
// start for what the hop receives and how long it may take.
void prepareHop(Transfer& transfer, const NetworkEnvironment& network);

}  // namespace jsonbatch::transport
