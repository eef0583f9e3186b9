#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "transport/address.h"
#include "transport/http_types.h"
#include "transport/stream_notes.h"

namespace jsonbatch::transport {

// `Get "URL": cause`: the method with only its first letter upper case, the
// URL quoted as quotedAddress quotes it.
Failure exchangeFailure(std::string_view method, std::string_view url,
                        std::string_view cause);

// Fails, with the reason, for a header HTTP refuses to send.
Result<void> checkHeader(const HttpHeader& header);

// What the engine knows of a failed transfer: libcurl's result and words,
// what its texts told of the HTTP/2 stream, and where the hop went.
struct TransferFailure {
  CURLcode result = CURLE_OK;
  long osErrno = 0;  // the socket's error number, 0 for none
  std::string_view errorBuffer;
  StreamNotes notes;
  std::string_view url;    // the hop's address
  std::string_view proxy;  // the proxy for its scheme, as given; "" for none
  bool noProxy = false;    // whether NO_PROXY may have exempted the host
  // libcurl's CURLINFO: the proxy's answer to CONNECT (0 when none came),
  // the connections the hop made, and the peer of the last one it used
  // (empty and 0 before one was made).
  long connectCode = 0;
  long newConnections = 0;
  std::string_view peerIp;
  long peerPort = 0;
};

// The cause of a failed transfer in the words sockets use ("connection
// refused", "EOF", "i/o timeout"...), after "proxy URL: " when the proxy
// failed it rather than the service (its password masked). Job files
// match these words, so they stay stable.
std::string causeOfTransferFailure(const TransferFailure& failure);

}  // namespace jsonbatch::transport
