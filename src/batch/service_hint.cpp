#include "batch/service_hint.h"

#include <chrono>

#include "transport/rate_limit_fields.h"

namespace jsonbatch::batch {

ServiceHint serviceHint(std::span<const transport::HttpHeader> headers) {
  ServiceHint hint;
  if (headers.empty()) return hint;
  const transport::RateLimitFields fields =
      transport::readRateLimitFields(headers, std::chrono::system_clock::now());
  if (const auto wait = fields.askedWait()) {
    // A wait of years is kept as the longest the clock holds: it is past
    // any maxWait all the same.
    hint.wait = *wait > std::chrono::duration_cast<std::chrono::milliseconds>(
                            RateClock::duration::max() / 2)
                    ? RateClock::duration::max() / 2
                    : std::chrono::duration_cast<RateClock::duration>(*wait);
  }
  hint.quotaUsedUp = fields.remaining && *fields.remaining <= 0;
  return hint;
}

}  // namespace jsonbatch::batch
