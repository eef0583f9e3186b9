#include "batch/error_records.h"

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

std::optional<job::errorStruct> getErrorStructure(
    Throttle& throttle, log::ErrorLog& log, std::int64_t index,
    std::int64_t status, std::string_view statusString, std::string_view url,
    std::string_view err, const json::Value& req,
    const std::vector<std::string>& errlist) {
  if (throttle.canThrottle() && matchesAnEntry(errlist, statusString, err)) {
    std::string message = "Activating error:\n";
    message += statusString;
    message += '\n';
    message += err;
    log::loggErrorMessage(log, message);
    // Waiting and halving are the run's: it reacts once however many
    // elements raised the signal before it looked.
    throttle.raise();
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
