#include "transport/http_engine.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string_view>
#include <utility>

#include "transport/address.h"
#include "transport/curl_handles.h"
#include "transport/deadlines.h"
#include "transport/http_failure.h"
#include "transport/http_status.h"
#include "transport/redirects.h"
#include "transport/request_headers.h"
#include "transport/transfer.h"

namespace jsonbatch::transport {

namespace {

// What libcurl adds to a request's head besides what requestHeadAtLeast
// counts, at the most: Host, Accept-Encoding, Content-Length and the like.
constexpr std::size_t kRequestHeadSlack = std::size_t{64} << 10;

}  // namespace

// Everything the engine owns, in the order it must be let go: the
// transfers' easy handles use the share and are in the multi handle, which
// closes the connections it kept through the socket book.
struct HttpEngine::State {
  HttpEngineOptions options;
  ShareHandle share;
  SocketBook book;
  MultiHandle multi;
  std::vector<std::unique_ptr<Transfer>> owned;
  std::vector<Transfer*> idle;
  std::vector<Transfer*> active;
  std::vector<HttpCompletion> ready;
  std::vector<std::pair<CURL*, CURLcode>> done;
  BodySink* sink = nullptr;
  // Set by wakeUp, taken by the wait it ends.
  std::atomic<bool> woken{false};

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    for (Transfer* transfer : active) {
      curl_multi_remove_handle(multi.get(), transfer->easy.get());
    }
    // The sockets that outlive their transfers are closed as the members
    // go, with no transfer left to tell.
    book.owners.clear();
  }

  void applyConnectionLimit(long limit) {
    curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, limit);
    // Room for the limit on a few hosts, since redirects often lead to a
    // second one.
    long kept = limit * 4;
    if (options.mostConnections > 0) {
      kept = std::min(kept, options.mostConnections);
    }
    curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, kept);
  }

  Transfer* takeTransfer() {
    if (!idle.empty()) {
      Transfer* transfer = idle.back();
      idle.pop_back();
      return transfer;
    }
    std::unique_ptr<Transfer> transfer =
        newTransfer(options, share.get(), book);
    if (!transfer) return nullptr;
    owned.push_back(std::move(transfer));
    return owned.back().get();
  }

  // Makes the transfer active; false when libcurl refused it.
  bool launch(Transfer& transfer) {
    if (curl_multi_add_handle(multi.get(), transfer.easy.get()) != CURLM_OK) {
      return false;
    }
    transfer.activeIndex = active.size();
    active.push_back(&transfer);
    return true;
  }

  void deactivate(Transfer& transfer) {
    curl_multi_remove_handle(multi.get(), transfer.easy.get());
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

  HttpResponse responseOf(Transfer& transfer, long code) {
    HttpResponse response;
    response.statusCode = static_cast<int>(code);
    response.statusText = transfer.standardPhrase || transfer.statusText.empty()
                              ? standardStatusText(response.statusCode)
                              : transfer.statusText;
    response.finalUrl = transfer.request.url;
    response.headers = std::move(transfer.keptHeaders);
    transfer.keptHeaders.clear();
    return response;
  }

  // The response that the sink refused to read on, with no body.
  void completeRefused(Transfer& transfer,
                       std::vector<HttpCompletion>& completed) {
    long code = 0;
    curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &code);
    HttpOutcome outcome;
    outcome.response = responseOf(transfer, code);
    outcome.failure = fail("response body refused");
    release(transfer, std::move(outcome), completed);
  }

  // A hop that failed: sent again when the service provably never
  // processed it, failed with its cause otherwise.
  void failed(Transfer& transfer, CURLcode result,
              std::vector<HttpCompletion>& completed) {
    StreamNotes& notes = transfer.notes;
    // A stream above the last one a GOAWAY names was never acted on, POST
    // or not; libcurl gives up on it, where it sends again a stream the
    // service refused. Nothing of an answer came for it either.
    if (notes.goneAwayUnprocessed() && transfer.headerBytes == 0 &&
        ++notes.refusals <= kMostRefusals) {
      prepareHop(transfer, options.network);
      if (!launch(transfer)) failTransfer(transfer, "out of memory", completed);
      return;
    }
    if (result == CURLE_OUT_OF_MEMORY) {
      // libcurl refuses a header line over its limit as if memory had run
      // out; amid a response's headers that is what it means. So it does a
      // request too large for its buffer, before any answer.
      if (transfer.inHeaders) {
        failTransfer(transfer, "response headers too large", completed);
        return;
      }
      if (requestHeadAtLeast(transfer.request) >
          kLargestRequestHead - kRequestHeadSlack) {
        failTransfer(transfer, oversizedRequestCause(transfer.request),
                     completed);
        return;
      }
    }
    CURL* easy = transfer.easy.get();
    TransferFailure failure;
    failure.result = result;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &failure.osErrno);
    if (result == CURLE_COULDNT_CONNECT && failure.osErrno == 0) {
      failure.osErrno = transfer.socketError;
    }
    failure.errorBuffer = transfer.errorBuffer.data();
    failure.notes = notes;
    failure.url = transfer.request.url;
    if (transfer.proxy != nullptr) failure.proxy = *transfer.proxy;
    failure.noProxy = !options.network.noProxy.empty();
    curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &failure.connectCode);
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &failure.newConnections);
    char* peerIp = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &peerIp) == CURLE_OK &&
        peerIp != nullptr) {
      failure.peerIp = peerIp;
    }
    curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &failure.peerPort);
    failTransfer(transfer, causeOfTransferFailure(failure), completed);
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
      failed(transfer, result, completed);
      return;
    }
    // libcurl ends an exchange cleanly when the connection closes after the
    // status line or amid a header line; without the blank line the head
    // was cut, and what came is no answer.
    if (transfer.inHeaders) {
      failTransfer(transfer, "unexpected EOF", completed);
      return;
    }
    long code = 0;
    curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &code);
    if (!isRedirect(code) || transfer.location.empty()) {
      HttpOutcome outcome;
      outcome.response = responseOf(transfer, code);
      outcome.response->body = std::move(transfer.body);
      release(transfer, std::move(outcome), completed);
      return;
    }

    if (++transfer.redirects == 1) {
      Result<std::string> origin = originOf(transfer.url, transfer.request.url);
      if (!origin) {
        failTransfer(transfer, origin.error().text, completed);
        return;
      }
      transfer.firstOrigin = std::move(*origin);
    }
    auto next = resolveLocation(transfer.url.get(), transfer.request.url,
                                transfer.location);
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
    redirectMethod(transfer.request, code);
    transfer.request.url = std::move(next->first);
    transfer.notes = {};
    // Another port is another service, and plain http would show them to
    // whoever is on the way.
    transfer.sendCredentials = next->second == transfer.firstOrigin;
    prepareHop(transfer, options.network);
    if (!launch(transfer)) failTransfer(transfer, "out of memory", completed);
  }

  void collectDone(std::vector<HttpCompletion>& completed) {
    done.clear();
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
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
        curl_easy_setopt(transfer.easy.get(), CURLOPT_FORBID_REUSE, 1L);
        deactivate(transfer);
        completeRefused(transfer, completed);
        continue;
      }
      const DeadlineCheck check = checkDeadlines(
          transfer, now, options.idleLimit, options.handshakeLimit);
      if (check.overdue) {
        deactivate(transfer);
        failTransfer(transfer, *check.overdue, completed);
        continue;
      }
      untilNext = std::min(untilNext, check.left);
    }
    return untilNext;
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
  state->share.reset(curl_share_init());
  state->multi.reset(curl_multi_init());
  if (!state->multi || !state->share) {
    return fail("cannot set up libcurl: out of memory");
  }
  // The multi handle already shares connections among its transfers; the
  // share adds name lookups and TLS sessions across reused handles.
  curl_share_setopt(state->share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(state->share.get(), CURLSHOPT_SHARE,
                    CURL_LOCK_DATA_SSL_SESSION);
  // No multiplexing: with libcurl 7.88, several HTTP/2 streams on one
  // connection now and then leave answers that have fully arrived unread
  // until the idle limit fails them. One stream per connection still speaks
  // HTTP/2, and the connection limit still bounds what the service sees.
  curl_multi_setopt(state->multi.get(), CURLMOPT_PIPELINING,
                    static_cast<long>(CURLPIPE_NOTHING));
  if (state->options.mostConnections > 0) {
    // libcurl closes a kept connection to make room for a new one, and
    // makes an exchange wait only when every connection is in use.
    curl_multi_setopt(state->multi.get(), CURLMOPT_MAX_TOTAL_CONNECTIONS,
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
  if (!checkHeader(method)) {
    refuse("invalid method \"" + request.method + "\"");
    return;
  }
  for (const HttpHeader& header : request.headers) {
    if (Result<void> checked = checkHeader(header); !checked) {
      refuse(checked.error().text);
      return;
    }
  }
  // libcurl would fail it as out of memory, after making a connection.
  if (requestHeadAtLeast(request) > kLargestRequestHead) {
    refuse(oversizedRequestCause(request));
    return;
  }
  Transfer* transfer = state.takeTransfer();
  if (transfer == nullptr) {
    refuse("out of memory");
    return;
  }
  transfer->tag = tag;
  transfer->sink = state.sink;
  transfer->firstMethod = request.method;
  transfer->gzip = !hasHeader(request.headers, "accept-encoding") &&
                   !hasHeader(request.headers, "range");
  transfer->sendCredentials = true;
  transfer->redirects = 0;
  transfer->notes = {};
  transfer->request = std::move(request);
  prepareHop(*transfer, state.options.network);
  if (!state.launch(*transfer)) {
    state.failTransfer(*transfer, "out of memory", state.ready);
  }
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
  curl_multi_wakeup(state.multi.get());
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
    CURLMcode code = curl_multi_perform(state.multi.get(), &running);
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
    code = curl_multi_poll(state.multi.get(), nullptr, 0,
                           static_cast<int>(waitMs), nullptr);
    if (code != CURLM_OK) {
      state.failAllActive(curl_multi_strerror(code), completed);
      break;
    }
  }
}

}  // namespace jsonbatch::transport
