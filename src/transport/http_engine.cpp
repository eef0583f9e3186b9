#include "transport/http_engine.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/platform.h"
#include "transport/address.h"
#include "transport/http_failure.h"
#include "transport/http_status.h"

namespace jsonbatch::transport {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRedirectLimit = 10;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

bool hasHeader(const std::vector<HttpHeader>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const HttpHeader& h) {
    return equalsIgnoringCase(h.name, name);
  });
}

// Headers that carry the caller's identity, kept from hosts other than the
// first one and its subdomains.
bool isCredential(std::string_view name) {
  return equalsIgnoringCase(name, "authorization") ||
         equalsIgnoringCase(name, "www-authenticate") ||
         equalsIgnoringCase(name, "cookie") ||
         equalsIgnoringCase(name, "cookie2");
}

bool isRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 ||
         code == 308;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() &&
         std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return lower;
}

bool sameHostOrSubdomain(std::string_view first, std::string_view next) {
  if (first == next) return true;
  return next.size() > first.size() + 1 && next.ends_with(first) &&
         next[next.size() - first.size() - 1] == '.';
}

struct CurlText {
  char* text = nullptr;
  CurlText() = default;
  CurlText(const CurlText&) = delete;
  CurlText& operator=(const CurlText&) = delete;
  ~CurlText() { curl_free(text); }
};

}  // namespace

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
  CURL* easy = nullptr;
  CURLU* url = nullptr;  // made on the first redirect, then kept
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
  bool gzip = false;
  bool sendCredentials = true;
  std::string firstHost;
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
  std::array<char, CURL_ERROR_SIZE> errorBuffer{};

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (url != nullptr) curl_url_cleanup(url);
  }
};

namespace {

// The least an exchange must move in each span of the idle limit. A trickle
// below it (a byte a second, say) would otherwise keep every byte fresh
// and the run waiting for ever.
constexpr std::uint64_t kLeastMoved = 1024;

void noteMoved(Transfer& transfer) {
  const std::uint64_t moved = transfer.headerBytes + transfer.bodyBytes;
  if (moved < transfer.movedAtMark) {
    // libcurl counts afresh when it sends the request again on a new
    // connection; nothing moved for that.
    transfer.movedAtMark = moved;
  } else if (moved - transfer.movedAtMark >= kLeastMoved) {
    transfer.movedAtMark = moved;
    transfer.owedSince = Clock::now();
  }
}

// Large answers would otherwise be copied at every doubling. The announced
// length is only a hint (compressed, or untrue), so it is capped.
constexpr curl_off_t kLargestReservation = curl_off_t{64} << 20;

void reserveForBody(Transfer& transfer) {
  curl_off_t announced = -1;
  if (curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T,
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
      curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &code);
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
  std::memcpy(buffer, body.data() + transfer->bodySent, bytes);
  transfer->bodySent += bytes;
  return bytes;
}

// libcurl sends a request again on its own when a kept connection turns out
// to be dead before any answer came. For a POST whose body already left,
// the service may have acted on it (an order placed, a payment taken), so
// the rewind that a second sending needs is refused and the exchange fails
// instead.
int onSeek(void* user, curl_off_t offset, int origin) {
  auto* transfer = static_cast<Transfer*>(user);
  if (offset == 0 && origin == SEEK_SET && transfer->bodySent == 0) {
    return CURL_SEEKFUNC_OK;
  }
  return CURL_SEEKFUNC_FAIL;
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

std::size_t onHeader(char* data, std::size_t size, std::size_t count,
                     void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t bytes = size * count;
  std::string_view line(data, bytes);
  transfer->headerBytes += bytes;
  noteMoved(*transfer);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a 1xx, say): forget the previous one.
    transfer->location.clear();
    transfer->inHeaders = true;
    transfer->standardPhrase = !line.starts_with("HTTP/1");
    transfer->statusText =
        transfer->standardPhrase ? std::string() : statusTextOfLine(line);
  } else if (line == "\r\n" || line == "\n") {
    transfer->inHeaders = false;
  } else if (startsWithIgnoringCase(line, "location:")) {
    transfer->location = trim(line.substr(9));
  }
  return bytes;
}

}  // namespace

struct HttpEngine::State {
  HttpEngineOptions options;
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  SocketBook book;
  std::vector<std::unique_ptr<Transfer>> owned;
  std::vector<Transfer*> idle;
  std::vector<Transfer*> active;
  std::vector<HttpCompletion> ready;
  std::vector<std::pair<CURL*, CURLcode>> done;
  std::vector<std::string> spareBodies;
  BodySink* sink = nullptr;
  // Set by wakeUp, taken by the wait it ends.
  std::atomic<bool> woken{false};

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    for (Transfer* transfer : active) {
      curl_multi_remove_handle(multi, transfer->easy);
    }
    // The sockets that outlive their transfers are closed below, with no
    // transfer left to tell.
    book.owners.clear();
    // Easy handles use the share, so they go first.
    owned.clear();
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (share != nullptr) curl_share_cleanup(share);
  }

  void applyConnectionLimit(long limit) {
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, limit);
    // Room for the limit on a few hosts, since redirects often lead to a
    // second one.
    long kept = limit * 4;
    if (options.mostConnections > 0) {
      kept = std::min(kept, options.mostConnections);
    }
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kept);
  }

  Transfer* takeTransfer() {
    if (!idle.empty()) {
      Transfer* transfer = idle.back();
      idle.pop_back();
      return transfer;
    }
    auto transfer = std::make_unique<Transfer>();
    transfer->easy = curl_easy_init();
    if (transfer->easy == nullptr) return nullptr;
    CURL* easy = transfer->easy;
    curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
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
    curl_easy_setopt(easy, CURLOPT_USERAGENT, options.userAgent.c_str());
    // A peer that vanishes without a word is noticed on an idle kept
    // connection too.
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L);
    // Given explicitly, even when empty, so that libcurl does not read the
    // environment behind our back.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, options.network.noProxy.c_str());
    if (!options.network.caFile.empty()) {
      curl_easy_setopt(easy, CURLOPT_CAINFO, options.network.caFile.c_str());
    }
    if (!options.network.caDir.empty()) {
      curl_easy_setopt(easy, CURLOPT_CAPATH, options.network.caDir.c_str());
    }
    owned.push_back(std::move(transfer));
    return owned.back().get();
  }

  void buildHeaders(Transfer& transfer, bool sendsBody) {
    transfer.headerLines.clear();
    transfer.headerOffsets.clear();
    auto addLine = [&](std::string_view name, std::string_view value,
                       bool remove) {
      transfer.headerOffsets.push_back(transfer.headerLines.size());
      transfer.headerLines += name;
      // "Name:" tells libcurl to drop its own header of that name; "Name;"
      // sends the header with an empty value.
      if (remove) {
        transfer.headerLines += ':';
      } else if (value.empty()) {
        transfer.headerLines += ';';
      } else {
        transfer.headerLines += ": ";
        transfer.headerLines += value;
      }
      transfer.headerLines += '\0';
    };
    bool hasAccept = false;
    bool hasExpect = false;
    bool hasContentType = false;
    for (const HttpHeader& header : transfer.request.headers) {
      // The URL and the body decide these.
      if (equalsIgnoringCase(header.name, "host") ||
          equalsIgnoringCase(header.name, "content-length")) {
        continue;
      }
      if (!transfer.sendCredentials && isCredential(header.name)) continue;
      hasAccept = hasAccept || equalsIgnoringCase(header.name, "accept");
      hasExpect = hasExpect || equalsIgnoringCase(header.name, "expect");
      hasContentType =
          hasContentType || equalsIgnoringCase(header.name, "content-type");
      // An empty User-Agent asks for none at all rather than an empty one.
      const bool remove =
          header.value.empty() && equalsIgnoringCase(header.name, "user-agent");
      addLine(header.name, header.value, remove);
    }
    if (!hasAccept) addLine("Accept", {}, true);
    if (!hasExpect) addLine("Expect", {}, true);
    if (sendsBody && !hasContentType) addLine("Content-Type", {}, true);

    // The list's nodes point into one buffer, both reused between requests,
    // instead of one allocation per header.
    std::size_t count = transfer.headerOffsets.size();
    transfer.headerNodes.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      transfer.headerNodes[i].data =
          transfer.headerLines.data() + transfer.headerOffsets[i];
      transfer.headerNodes[i].next =
          i + 1 < count ? &transfer.headerNodes[i + 1] : nullptr;
    }
    curl_easy_setopt(transfer.easy, CURLOPT_HTTPHEADER,
                     count == 0 ? nullptr : transfer.headerNodes.data());
  }

  // Sets everything that may differ from one hop to the next.
  void configureHop(Transfer& transfer) {
    CURL* easy = transfer.easy;
    const HttpRequest& request = transfer.request;
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    const bool https = startsWithIgnoringCase(request.url, "https:");
    const std::string& proxy =
        https ? options.network.httpsProxy : options.network.httpProxy;
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());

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
    buildHeaders(transfer, sendsBody);

    transfer.errorBuffer[0] = '\0';
    transfer.body.clear();
    transfer.bodyGoes = Transfer::BodyGoes::undecided;
    transfer.statusText.clear();
    transfer.standardPhrase = false;
    transfer.location.clear();
    transfer.inHeaders = false;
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

  // Makes the transfer active; false when libcurl refused it.
  bool launch(Transfer& transfer) {
    if (curl_multi_add_handle(multi, transfer.easy) != CURLM_OK) return false;
    transfer.activeIndex = active.size();
    active.push_back(&transfer);
    return true;
  }

  void deactivate(Transfer& transfer) {
    curl_multi_remove_handle(multi, transfer.easy);
    Transfer* last = active.back();
    active[transfer.activeIndex] = last;
    last->activeIndex = transfer.activeIndex;
    active.pop_back();
  }

  void release(Transfer& transfer, HttpOutcome outcome,
               std::vector<HttpCompletion>& completed) {
    completed.push_back(HttpCompletion{transfer.tag, std::move(outcome)});
    transfer.request.headers.clear();
    transfer.request.body.clear();
    idle.push_back(&transfer);
  }

  void failTransfer(Transfer& transfer, std::string_view cause,
                    std::vector<HttpCompletion>& completed) {
    HttpOutcome outcome;
    outcome.failure =
        exchangeFailure(transfer.firstMethod, transfer.request.url, cause);
    release(transfer, std::move(outcome), completed);
  }

  // The host of `url` in lower case, parsed into the transfer's URL handle.
  Result<std::string> hostOf(Transfer& transfer, const std::string& url) {
    if (transfer.url == nullptr) transfer.url = curl_url();
    if (transfer.url == nullptr) return fail("out of memory");
    if (curl_url_set(transfer.url, CURLUPART_URL, url.c_str(), 0) !=
        CURLUE_OK) {
      return fail("invalid URL");
    }
    CurlText host;
    if (curl_url_get(transfer.url, CURLUPART_HOST, &host.text, 0) !=
        CURLUE_OK) {
      return fail("invalid URL");
    }
    return Result<std::string>(boost::system::in_place_value,
                               lowerCase(host.text));
  }

  // The next hop's URL and host, the Location resolved against the current
  // URL.
  Result<std::pair<std::string, std::string>> resolveLocation(
      Transfer& transfer) {
    unsigned flags = CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_PATH_AS_IS;
    if (curl_url_set(transfer.url, CURLUPART_URL, transfer.request.url.c_str(),
                     flags) != CURLUE_OK ||
        curl_url_set(transfer.url, CURLUPART_URL, transfer.location.c_str(),
                     flags) != CURLUE_OK) {
      return fail("invalid redirect location " +
                  quotedAddress(transfer.location));
    }
    CurlText next;
    CurlText host;
    if (curl_url_get(transfer.url, CURLUPART_URL, &next.text, 0) != CURLUE_OK ||
        curl_url_get(transfer.url, CURLUPART_HOST, &host.text, 0) !=
            CURLUE_OK) {
      return fail("invalid redirect location " +
                  quotedAddress(transfer.location));
    }
    return std::pair{std::string(next.text), lowerCase(host.text)};
  }

  HttpResponse responseOf(Transfer& transfer, long code) {
    HttpResponse response;
    response.statusCode = static_cast<int>(code);
    response.statusText = transfer.standardPhrase || transfer.statusText.empty()
                              ? standardStatusText(response.statusCode)
                              : transfer.statusText;
    response.finalUrl = transfer.request.url;
    return response;
  }

  // The response that the sink refused to read on, with no body.
  void completeRefused(Transfer& transfer,
                       std::vector<HttpCompletion>& completed) {
    long code = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &code);
    HttpOutcome outcome;
    outcome.response = responseOf(transfer, code);
    outcome.failure = "response body refused";
    release(transfer, std::move(outcome), completed);
  }

  // Either hands the outcome back or sends the transfer on its next hop.
  void finish(Transfer& transfer, CURLcode result,
              std::vector<HttpCompletion>& completed) {
    deactivate(transfer);
    // The refused piece may have been the body's last, which ends the hop
    // before the wait could take it off.
    if (transfer.refused) {
      completeRefused(transfer, completed);
      return;
    }
    if (result != CURLE_OK) {
      // libcurl refuses a header line over its limit as if memory had run
      // out; amid a response's headers that is what it means.
      if (result == CURLE_OUT_OF_MEMORY && transfer.inHeaders) {
        failTransfer(transfer, "response headers too large", completed);
        return;
      }
      long osErrno = 0;
      curl_easy_getinfo(transfer.easy, CURLINFO_OS_ERRNO, &osErrno);
      if (result == CURLE_COULDNT_CONNECT && osErrno == 0) {
        osErrno = transfer.socketError;
      }
      failTransfer(
          transfer,
          causeOfTransferFailure(result, osErrno, transfer.errorBuffer.data()),
          completed);
      return;
    }
    long code = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &code);
    if (!isRedirect(code) || transfer.location.empty()) {
      HttpOutcome outcome;
      outcome.response = responseOf(transfer, code);
      outcome.response->body = std::move(transfer.body);
      release(transfer, std::move(outcome), completed);
      return;
    }

    if (++transfer.redirects == 1) {
      Result<std::string> host = hostOf(transfer, transfer.request.url);
      if (!host) {
        failTransfer(transfer, host.error().text, completed);
        return;
      }
      transfer.firstHost = std::move(*host);
    }
    auto next = resolveLocation(transfer);
    if (!next) {
      failTransfer(transfer, next.error().text, completed);
      return;
    }
    if (transfer.redirects >= kRedirectLimit) {
      // Names the Location of the tenth answer as it was sent, with that
      // answer.
      HttpOutcome outcome;
      outcome.response = responseOf(transfer, code);
      outcome.failure = exchangeFailure(transfer.firstMethod, transfer.location,
                                        "stopped after 10 redirects");
      release(transfer, std::move(outcome), completed);
      return;
    }
    if (transfer.bodyGoes == Transfer::BodyGoes::toSink) {
      transfer.sink->abandon(transfer.tag);
    }
    HttpRequest& request = transfer.request;
    if (code <= 303 && request.method != "GET" && request.method != "HEAD") {
      request.method = "GET";
      request.body.clear();
      std::erase_if(request.headers, [](const HttpHeader& header) {
        return equalsIgnoringCase(header.name, "content-type") ||
               equalsIgnoringCase(header.name, "content-length");
      });
    }
    request.url = std::move(next->first);
    transfer.sendCredentials =
        sameHostOrSubdomain(transfer.firstHost, next->second);
    configureHop(transfer);
    if (!launch(transfer)) failTransfer(transfer, "out of memory", completed);
  }

  void collectDone(std::vector<HttpCompletion>& completed) {
    done.clear();
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE) {
        done.emplace_back(message->easy_handle, message->data.result);
      }
    }
    for (auto [easy, result] : done) {
      char* transfer = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer);
      finish(*reinterpret_cast<Transfer*>(transfer), result, completed);
    }
  }

  // Ends the exchanges whose sink refused their body, and fails those that
  // have moved too little for too long; tells how long until the next one
  // would fail.
  Clock::duration expireIdle(std::vector<HttpCompletion>& completed) {
    Clock::time_point now = Clock::now();
    Clock::duration untilNext = options.idleLimit;
    for (std::size_t i = active.size(); i-- > 0;) {
      Transfer& transfer = *active[i];
      if (transfer.refused) {
        // Taken off now, the connection is closed with whatever of the
        // body is still on its way.
        curl_easy_setopt(transfer.easy, CURLOPT_FORBID_REUSE, 1L);
        deactivate(transfer);
        completeRefused(transfer, completed);
        continue;
      }
      Clock::duration owed = now - transfer.owedSince;
      if (owed >= options.idleLimit) {
        deactivate(transfer);
        failTransfer(transfer, "i/o timeout", completed);
        continue;
      }
      untilNext = std::min(untilNext, options.idleLimit - owed);
      const std::optional<Clock::duration> handshake =
          handshakeTime(transfer, now);
      if (!handshake) continue;
      if (*handshake >= options.handshakeLimit) {
        deactivate(transfer);
        failTransfer(transfer, "tls: handshake timeout", completed);
        continue;
      }
      untilNext = std::min(untilNext, options.handshakeLimit - *handshake);
    }
    return untilNext;
  }

  // How long the transfer's TLS handshake has been going on: nothing when
  // there is none going on (plain HTTP, no connection yet, a connection
  // that is done with it or was kept from an earlier exchange).
  static std::optional<Clock::duration> handshakeTime(Transfer& transfer,
                                                      Clock::time_point now) {
    if (transfer.sockets.empty() ||
        !startsWithIgnoringCase(transfer.request.url, "https:")) {
      return std::nullopt;
    }
    curl_off_t secured = 0;
    if (curl_easy_getinfo(transfer.easy, CURLINFO_APPCONNECT_TIME_T,
                          &secured) != CURLE_OK ||
        secured != 0) {
      return std::nullopt;
    }
    if (!transfer.connectedAt) {
      const bool connected =
          std::any_of(transfer.sockets.begin(), transfer.sockets.end(),
                      [](curl_socket_t socket) {
                        return platform::socketIsConnected(
                            static_cast<std::intptr_t>(socket));
                      });
      if (!connected) return std::nullopt;
      transfer.connectedAt = now;
    }
    return now - *transfer.connectedAt;
  }

  void failAllActive(std::string_view cause,
                     std::vector<HttpCompletion>& completed) {
    while (!active.empty()) {
      Transfer& transfer = *active.back();
      deactivate(transfer);
      failTransfer(transfer, cause, completed);
    }
  }
};

Result<CurlGlobal> CurlGlobal::init() {
  CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (result != CURLE_OK) {
    return fail(std::string("cannot set up libcurl: ") +
                curl_easy_strerror(result));
  }
  CurlGlobal global;
  global.owned_ = true;
  return global;
}

CurlGlobal::CurlGlobal(CurlGlobal&& other) noexcept
    : owned_(std::exchange(other.owned_, false)) {}

CurlGlobal::~CurlGlobal() {
  if (owned_) curl_global_cleanup();
}

Result<HttpEngine> HttpEngine::create(const CurlGlobal& /*global*/,
                                      HttpEngineOptions options) {
  auto state = std::make_unique<State>();
  state->options = std::move(options);
  state->multi = curl_multi_init();
  state->share = curl_share_init();
  if (state->multi == nullptr || state->share == nullptr) {
    return fail("cannot set up libcurl: out of memory");
  }
  // The multi handle already shares connections among its transfers; the
  // share adds name lookups and TLS sessions across reused handles.
  curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  // No multiplexing: with libcurl 7.88, several HTTP/2 streams on one
  // connection now and then leave answers that have fully arrived unread
  // until the idle limit fails them. One stream per connection still speaks
  // HTTP/2, and the connection limit still bounds what the service sees.
  curl_multi_setopt(state->multi, CURLMOPT_PIPELINING,
                    static_cast<long>(CURLPIPE_NOTHING));
  if (state->options.mostConnections > 0) {
    // libcurl closes a kept connection to make room for a new one, and
    // makes an exchange wait only when every connection is in use.
    curl_multi_setopt(state->multi, CURLMOPT_MAX_TOTAL_CONNECTIONS,
                      state->options.mostConnections);
  }
  state->applyConnectionLimit(std::max(1L, state->options.connectionsPerHost));
  return HttpEngine(std::move(state));
}

HttpEngine::HttpEngine(std::unique_ptr<State> state)
    : state_(std::move(state)) {}
HttpEngine::HttpEngine(HttpEngine&& other) noexcept = default;
HttpEngine& HttpEngine::operator=(HttpEngine&& other) noexcept = default;
HttpEngine::~HttpEngine() = default;

void HttpEngine::start(HttpRequest request, std::uint64_t tag) {
  State& state = *state_;
  auto refuse = [&](std::string_view cause) {
    HttpOutcome outcome;
    outcome.failure = exchangeFailure(request.method, request.url, cause);
    state.ready.push_back(HttpCompletion{tag, std::move(outcome)});
  };
  // libcurl would take "https:///x" as the host "x" and look it up.
  if (hasNoHost(request.url)) {
    refuse("no host in request URL");
    return;
  }
  HttpHeader method{request.method, {}};
  if (invalidHeaderCause(method)) {
    refuse("invalid method \"" + request.method + "\"");
    return;
  }
  for (const HttpHeader& header : request.headers) {
    if (std::optional<std::string> cause = invalidHeaderCause(header)) {
      refuse(*cause);
      return;
    }
  }
  Transfer* transfer = state.takeTransfer();
  if (transfer == nullptr) {
    refuse("out of memory");
    return;
  }
  if (!state.spareBodies.empty() &&
      transfer->body.capacity() < state.spareBodies.back().capacity()) {
    transfer->body = std::move(state.spareBodies.back());
    state.spareBodies.pop_back();
  }
  transfer->tag = tag;
  transfer->sink = state.sink;
  transfer->firstMethod = request.method;
  transfer->gzip = !hasHeader(request.headers, "accept-encoding") &&
                   !hasHeader(request.headers, "range");
  transfer->sendCredentials = true;
  transfer->redirects = 0;
  transfer->request = std::move(request);
  state.configureHop(*transfer);
  if (!state.launch(*transfer)) {
    state.failTransfer(*transfer, "out of memory", state.ready);
  }
}

void HttpEngine::reuseBody(std::string body) {
  State& state = *state_;
  // As many as can be in flight at once, none larger than a reservation
  // would be.
  if (body.capacity() <= std::string().capacity() ||
      body.capacity() > static_cast<std::size_t>(kLargestReservation) ||
      state.spareBodies.size() >=
          static_cast<std::size_t>(state.options.connectionsPerHost)) {
    return;
  }
  body.clear();
  state.spareBodies.push_back(std::move(body));
}

void HttpEngine::setBodySink(BodySink* sink) { state_->sink = sink; }

void HttpEngine::abandonAll() {
  State& state = *state_;
  // Removed from the multi handle, a transfer's connection is closed
  // rather than kept, since its exchange did not end.
  std::vector<HttpCompletion> abandoned;
  state.failAllActive("abandoned", abandoned);
  state.ready.clear();
}

void HttpEngine::wakeUp() {
  State& state = *state_;
  state.woken.store(true, std::memory_order_release);
  curl_multi_wakeup(state.multi);
}

std::size_t HttpEngine::inFlight() const {
  return state_->active.size() + state_->ready.size();
}

void HttpEngine::setConnectionsPerHost(std::int64_t limit) {
  if (inFlight() != 0) return;
  state_->options.connectionsPerHost =
      static_cast<long>(std::clamp<std::int64_t>(limit, 1, 1L << 20));
  state_->applyConnectionLimit(state_->options.connectionsPerHost);
}

void HttpEngine::waitForCompletions(std::vector<HttpCompletion>& completed,
                                    std::chrono::milliseconds atMost) {
  State& state = *state_;
  std::size_t before = completed.size();
  for (HttpCompletion& ready : state.ready) {
    completed.push_back(std::move(ready));
  }
  state.ready.clear();
  const Clock::time_point start = Clock::now();
  const Clock::duration bound = atMost < std::chrono::hours(24)
                                    ? Clock::duration(atMost)
                                    : Clock::duration(std::chrono::hours(24));
  while (completed.size() == before && !state.active.empty() &&
         !state.woken.exchange(false, std::memory_order_acquire)) {
    int running = 0;
    CURLMcode code = curl_multi_perform(state.multi, &running);
    if (code != CURLM_OK) {
      state.failAllActive(curl_multi_strerror(code), completed);
      break;
    }
    state.collectDone(completed);
    Clock::duration untilIdle = state.expireIdle(completed);
    if (completed.size() != before) break;
    const Clock::duration waited = Clock::now() - start;
    if (waited >= bound) break;
    auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(
                      std::min(untilIdle, bound - waited))
                      .count();
    waitMs = std::clamp<decltype(waitMs)>(waitMs, 1, 1000);
    code = curl_multi_poll(state.multi, nullptr, 0, static_cast<int>(waitMs),
                           nullptr);
    if (code != CURLM_OK) {
      state.failAllActive(curl_multi_strerror(code), completed);
      break;
    }
  }
}

}  // namespace jsonbatch::transport
