#include "transport/transfer.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>

#include "base/ascii.h"
#include "platform/sockets.h"
#include "transport/deadlines.h"
#include "transport/http_status.h"
#include "transport/redirects.h"
#include "transport/request_headers.h"

namespace jsonbatch::transport {

namespace {

// Large answers would otherwise be copied at every doubling. The announced
// length is only a hint (compressed, or untrue), so it is capped.
constexpr curl_off_t kLargestReservation = curl_off_t{64} << 20;

void reserveForBody(Transfer& transfer) {
  curl_off_t announced = -1;
  if (curl_easy_getinfo(transfer.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T,
                        &announced) != CURLE_OK ||
      announced <= 0) {
    return;
  }
  transfer.body.reserve(
      static_cast<std::size_t>(std::min(announced, kLargestReservation)));
}

std::size_t onBody(char* data, std::size_t size, std::size_t count,
                   void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t bytes = size * count;
  if (transfer->sink != nullptr) {
    using BodyGoes = Transfer::BodyGoes;
    if (transfer->bodyGoes == BodyGoes::undecided) {
      // The headers are all in: a redirect's body is read and let go, as
      // the next hop's answer is the one that counts.
      long code = 0;
      curl_easy_getinfo(transfer->easy.get(), CURLINFO_RESPONSE_CODE, &code);
      transfer->bodyGoes = isRedirect(code) && !transfer->location.empty()
                               ? BodyGoes::nowhere
                               : BodyGoes::toSink;
    }
    if (transfer->bodyGoes == BodyGoes::toSink &&
        !transfer->sink->take(transfer->tag, {data, bytes})) {
      // Pausing stops the reading at once; the wait takes the hop off its
      // connection and closes it, which returning an error would leave
      // open for reuse under HTTP/2.
      transfer->refused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    return bytes;
  }
  if (transfer->body.empty()) reserveForBody(*transfer);
  transfer->body.append(data, bytes);
  return bytes;
}

curl_socket_t onOpenSocket(void* user, curlsocktype purpose,
                           curl_sockaddr* address) {
  const curl_socket_t socket =
      ::socket(address->family, address->socktype, address->protocol);
  auto* transfer = static_cast<Transfer*>(user);
  if (socket == CURL_SOCKET_BAD) {
    transfer->socketError = platform::lastSocketError();
  } else if (purpose == CURLSOCKTYPE_IPCXN) {
    transfer->sockets.push_back(socket);
    transfer->book->owners[socket] = transfer;
  }
  return socket;
}

// libcurl may close a socket long after the hop that opened it, when its
// number can already stand for another one.
int onCloseSocket(void* user, curl_socket_t socket) {
  auto& owners = static_cast<SocketBook*>(user)->owners;
  if (const auto owner = owners.find(socket); owner != owners.end()) {
    std::erase(owner->second->sockets, socket);
    owners.erase(owner);
  }
  return platform::closeSocket(static_cast<std::intptr_t>(socket));
}

// The body is handed to libcurl piece by piece, so that it has to ask us to
// rewind it before sending it again; see onSeek.
std::size_t onRead(char* buffer, std::size_t size, std::size_t count,
                   void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string& body = transfer->request.body;
  const std::size_t bytes =
      std::min(size * count, body.size() - transfer->bodySent);
  std::copy_n(body.data() + transfer->bodySent, bytes, buffer);
  transfer->bodySent += bytes;
  return bytes;
}

// libcurl sends a request again on its own when a kept connection turns out
// to be dead before any answer came. For a POST whose body already left,
// the service may have acted on it (an order placed, a payment taken), so
// the rewind that a second sending needs is refused and the exchange fails
// instead. libcurl also sends again a stream the service refused, which it
// never processed: that rewind is let through, a few times.
int onSeek(void* user, curl_off_t offset, int origin) {
  auto* transfer = static_cast<Transfer*>(user);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_FAIL;
  const StreamNotes& notes = transfer->notes;
  const bool refused = notes.refused && notes.refusals <= kMostRefusals;
  if (transfer->bodySent != 0 && !refused) return CURL_SEEKFUNC_FAIL;
  transfer->bodySent = 0;
  return CURL_SEEKFUNC_OK;
}

// libcurl's informational texts, read only for what they tell of HTTP/2
// streams (transport/stream_notes.h); the rest is let go unformatted.
int onDebug(CURL* /*easy*/, curl_infotype type, char* data, std::size_t size,
            void* user) {
  if (type == CURLINFO_TEXT) {
    readStreamNote(static_cast<Transfer*>(user)->notes, {data, size});
  }
  return 0;
}

// libcurl's counts of body bytes received and sent, as they went over the
// connection: a small packed body that unpacks to much still moves little.
int onProgress(void* user, curl_off_t /*receiveTotal*/, curl_off_t received,
               curl_off_t /*sendTotal*/, curl_off_t sent) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->bodyBytes =
      static_cast<std::uint64_t>(std::max<curl_off_t>(0, received + sent));
  noteMoved(*transfer);
  return 0;
}

// What every header line tells the engine itself. libcurl hands over HTTP/2
// answers as lines too: a status line "HTTP/2 200", then "name: value".
void readHeaderLine(Transfer& transfer, std::string_view line) {
  transfer.headerBytes += line.size();
  noteMoved(transfer);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a 1xx, say): forget the previous one.
    transfer.location.clear();
    transfer.inHeaders = true;
    transfer.standardPhrase = !line.starts_with("HTTP/1");
    transfer.statusText =
        transfer.standardPhrase ? std::string() : statusTextOfLine(line);
  } else if (line == "\r\n" || line == "\n") {
    transfer.inHeaders = false;
  } else if (ascii::startsWithIgnoringCase(line, "location:")) {
    transfer.location = ascii::trim(line.substr(9));
  }
}

// Keeps the line if it is a field of the current response's header section
// with a listed name. Trailers are left out: they come after a body the
// sink may already have read, and may never come at all.
void keepHeaderLine(Transfer& transfer, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    transfer.keptHeaders.clear();
    transfer.lastLineKept = false;
    return;
  }
  if (!transfer.inHeaders) return;
  if (line.front() == ' ' || line.front() == '\t') {
    // A folded line goes on with the field before it, as one blank.
    if (transfer.lastLineKept) {
      std::string& value = transfer.keptHeaders.back().value;
      const std::string_view more = ascii::trim(line);
      if (!more.empty()) {
        if (!value.empty()) value += ' ';
        value += more;
      }
    }
    return;
  }
  const std::size_t colon = line.find(':');
  const std::string_view name = line.substr(0, colon);
  transfer.lastLineKept =
      colon != std::string_view::npos &&
      std::ranges::any_of(*transfer.keptNames, [name](const std::string& kept) {
        return ascii::equalsIgnoringCase(name, kept);
      });
  if (transfer.lastLineKept) {
    transfer.keptHeaders.push_back(
        {std::string(name), std::string(ascii::trim(line.substr(colon + 1)))});
  }
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count,
                     void* user) {
  const std::size_t bytes = size * count;
  readHeaderLine(*static_cast<Transfer*>(user), {data, bytes});
  return bytes;
}

// onHeader for an engine that keeps some fields; one that keeps none pays
// nothing for the feature.
std::size_t onHeaderKeeping(char* data, std::size_t size, std::size_t count,
                            void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  const std::string_view line(data, bytes);
  readHeaderLine(*transfer, line);
  if (!line.empty()) keepHeaderLine(*transfer, line);
  return bytes;
}

}  // namespace

std::unique_ptr<Transfer> newTransfer(const HttpEngineOptions& options,
                                      CURLSH* share, SocketBook& book) {
  auto transfer = std::make_unique<Transfer>();
  transfer->easy.reset(curl_easy_init());
  if (!transfer->easy) return nullptr;
  CURL* easy = transfer->easy.get();
  curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
  if (!options.keptHeaders.empty()) transfer->keptNames = &options.keptHeaders;
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION,
                   transfer->keptNames != nullptr ? onHeaderKeeping : onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errorBuffer.data());
  curl_easy_setopt(easy, CURLOPT_SHARE, share);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // The service's headers never go into a proxy's CONNECT, nor the proxy's
  // to the service through a tunnel.
  curl_easy_setopt(easy, CURLOPT_HEADEROPT,
                   static_cast<long>(CURLHEADER_SEPARATE));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connectLimit.count()));
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &book);
  transfer->book = &book;
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, onRead);
  curl_easy_setopt(easy, CURLOPT_READDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, onSeek);
  curl_easy_setopt(easy, CURLOPT_SEEKDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, onDebug);
  curl_easy_setopt(easy, CURLOPT_DEBUGDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_USERAGENT, options.userAgent.c_str());
  // A peer that vanishes without a word is noticed on an idle kept
  // connection too.
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L);
  // Given explicitly, even when empty, so that libcurl does not read the
  // environment behind our back.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, options.network.noProxy.c_str());
  // An https proxy's certificate is checked against the same store as the
  // service's; libcurl would otherwise take the store it was built with.
  if (!options.network.caFile.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, options.network.caFile.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO,
                     options.network.caFile.c_str());
  }
  if (!options.network.caDir.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAPATH, options.network.caDir.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, options.network.caDir.c_str());
  }
  return transfer;
}

void prepareHop(Transfer& transfer, const NetworkEnvironment& network) {
  CURL* easy = transfer.easy.get();
  const HttpRequest& request = transfer.request;
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  const bool https = ascii::startsWithIgnoringCase(request.url, "https:");
  const std::string& proxy = https ? network.httpsProxy : network.httpProxy;
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  transfer.proxy = &proxy;
  // HTTP/2 comes only over TLS, and what the engine must know of its
  // streams libcurl tells only in texts it makes when verbose; plain http
  // costs nothing for it.
  curl_easy_setopt(easy, CURLOPT_VERBOSE, https ? 1L : 0L);
  transfer.notes.newAttempt();

  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
  bool sendsBody = request.method == "POST" || !request.body.empty();
  transfer.bodySent = 0;
  if (sendsBody) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    if (request.method != "POST") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (request.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING,
                   transfer.gzip ? "gzip" : nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING,
                   transfer.gzip ? 1L : 0L);
  setHopHeaders(transfer, sendsBody);

  transfer.errorBuffer[0] = '\0';
  transfer.body.clear();
  transfer.bodyGoes = Transfer::BodyGoes::undecided;
  transfer.statusText.clear();
  transfer.standardPhrase = false;
  transfer.location.clear();
  transfer.inHeaders = false;
  transfer.keptHeaders.clear();
  transfer.lastLineKept = false;
  transfer.refused = false;
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 0L);
  transfer.headerBytes = 0;
  transfer.bodyBytes = 0;
  transfer.movedAtMark = 0;
  transfer.owedSince = Clock::now();
  transfer.sockets.clear();
  transfer.socketError = 0;
  transfer.connectedAt.reset();
}

}  // namespace jsonbatch::transport
