#pragma once

// What libcurl tells of an HTTP/2 stream only in its informational texts
// (CURLINFO_TEXT, which needs CURLOPT_VERBOSE): which stream an attempt
// opened, a GOAWAY and the last stream id it names, and a stream refused
// that libcurl sends again on a new connection. Its error codes and
// CURLINFO say none of this, and an exchange needs it to tell a request
// the service provably never processed from one it may have acted on.

#include <cstdint>
#include <optional>
#include <string_view>

namespace jsonbatch::transport {

// A request whose stream was refused this many times is not sent again: a
// service that refuses every stream fails the exchange rather than hold
// it. libcurl's own limit on the GETs it sends again by itself.
inline constexpr int kMostRefusals = 5;

struct StreamNotes {
  // The stream id of the current attempt; 0 until one is opened, and for
  // ever over HTTP/1.1.
  std::uint32_t streamId = 0;
  // The last stream id of a GOAWAY that came during the current attempt.
  std::optional<std::uint32_t> goawayLastStream;
  // The current attempt's stream was refused by the service (its
  // REFUSED_STREAM), and libcurl is sending it again on a new connection.
  bool refused = false;
  // How many of the hop's attempts were refused so far, whoever sent them
  // again; kept across attempts.
  int refusals = 0;

  // Forgets what the last attempt met, but for the refusals.
  void newAttempt() {
    streamId = 0;
    goawayLastStream.reset();
    refused = false;
  }

  // Whether the current attempt's stream lies above the last one a GOAWAY
  // said the service processed: the service never acted on it.
  bool goneAwayUnprocessed() const {
    return streamId != 0 && goawayLastStream && *goawayLastStream < streamId;
  }
};

// Takes one of libcurl's informational texts (a line, with its line end)
// into `notes`. Texts that say nothing of these are ignored.
void readStreamNote(StreamNotes& notes, std::string_view text);

}  // namespace jsonbatch::transport
