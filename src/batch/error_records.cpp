#include "batch/error_records.h"

#include "batch/service_hint.h"

namespace jsonbatch::batch {

namespace {

bool matchesAnEntry(const std::vector<std::string>& errlist,
                    std::string_view statusString, std::string_view err) {
  for (const std::string& entry : errlist) {
    // Every text holds the empty one; such an entry would throttle on
    // every failure.
    if (entry.empty()) continue;
    if (statusString.find(entry) != std::string_view::npos ||
        err.find(entry) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool sendsAgain(Throttle& throttle, const std::vector<std::string>& errlist,
                std::int64_t index, std::string_view statusString,
                std::string_view err,
                std::span<const transport::HttpHeader> headers) {
  const auto element = static_cast<std::size_t>(index);
  if (!throttle.adaptive() || !throttle.canRetry(element) ||
      !matchesAnEntry(errlist, statusString, err)) {
    return false;
  }
  Refusal refusal{element, serviceHint(headers), false};
  refusal.waitTooLong =
      refusal.hint.wait && *refusal.hint.wait > throttle.maxWait();
  throttle.refused(refusal);
  if (!refusal.waitTooLong) throttle.noteRefused(element);
  return !refusal.waitTooLong;
}

std::optional<job::errorStruct> getErrorStructure(
    Throttle& throttle, log::ErrorLog& log, std::int64_t index,
    std::int64_t status, std::string_view statusString, std::string_view url,
    std::string_view err, const json::Value& req,
    const std::vector<std::string>& errlist,
    std::span<const transport::HttpHeader> headers) {
  if (throttle.adaptive()) {
    // The run hears of each refusal and keeps the log short itself: one
    // entry for a pause or a change of the limit, not one a request.
    if (sendsAgain(throttle, errlist, index, statusString, err, headers)) {
      return std::nullopt;
    }
  } else if (throttle.canThrottle() &&
             matchesAnEntry(errlist, statusString, err)) {
    std::string message = "Activating error:\n";
    message += statusString;
    message += '\n';
    message += err;
    log::loggErrorMessage(log, message);
    // Waiting and halving are the run's: it reacts once however many
    // elements raised the signal before it polled.
    throttle.raise();
    throttle.noteRefused(static_cast<std::size_t>(index));
    return std::nullopt;
  }
  job::errorStruct record;
  record.Index = index;
  record.Error.Status = status;
  record.Error.StatusString = statusString;
  record.Error.Reason = err;
  record.Error.Url = url;
  record.Error.Json = req;
  return record;
}

}  // namespace jsonbatch::batch
