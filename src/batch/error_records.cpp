#include "batch/error_records.h"

namespace jsonbatch::batch {

namespace {

// The first entry found in either text, status first; an empty entry would
// be found in everything, so it never counts.
bool activates(const std::vector<std::string>& errlist,
               std::string_view statusText, std::string_view failureText) {
  for (const std::string& entry : errlist) {
    if (entry.empty()) continue;
    if (statusText.find(entry) != std::string_view::npos ||
        failureText.find(entry) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<job::errorStruct> getErrorStructure(
    ThrottleState& throttle, log::ErrorLog& log,
    const std::vector<std::string>& errlist, std::string_view statusText,
    std::string_view failureText) {
  // At a limit of 1 there is nothing left to slow down to, so the failure is
  // final rather than retried for ever.
  if (throttle.limit > 1 && activates(errlist, statusText, failureText)) {
    std::string message = "Activating error:\n";
    message += statusText;
    message += '\n';
    message += failureText;
    log::loggErrorMessage(log, message);
    // Waiting is the run loop's business: it halves the limit once however
    // many elements raised the signal before it looked.
    throttle.throttlePending = true;
    return std::nullopt;
  }
  return job::errorStruct{
      std::string(statusText), std::string(failureText), {}};
}

}  // namespace jsonbatch::batch
