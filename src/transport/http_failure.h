#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "transport/address.h"
#include "transport/http_types.h"

namespace jsonbatch::transport {

// `Get "URL": cause`: the method with only its first letter upper case, the
// URL quoted as quotedAddress quotes it.
Failure exchangeFailure(std::string_view method, std::string_view url,
                        std::string_view cause);

// Fails, with the reason, for a header HTTP refuses to send.
Result<void> checkHeader(const HttpHeader& header);

// The cause of a failed transfer in the words sockets use ("connection
// refused", "EOF", "i/o timeout"...). Job files match these words, so they
// stay stable.
std::string causeOfTransferFailure(CURLcode result, long osErrno,
                                   std::string_view errorBuffer);

}  // namespace jsonbatch::transport
