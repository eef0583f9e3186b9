#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.h"
#include "log/error_log.h"
#include "platform/console.h"

int main(int argc, char** argv) {
  // Before any file is opened, so that none takes a standard stream's place.
  jsonbatch::platform::openMissingStandardStreams();
  try {
    const std::vector<std::string> given =
        jsonbatch::platform::programArguments(argc, argv);
    const std::vector<std::string_view> arguments(given.begin(), given.end());
    return jsonbatch::app::runProgram(arguments);
  } catch (const std::exception& exception) {
    // Only running out of memory is expected here: a fatal failure like any
    // other, never an uncaught exception.
    jsonbatch::log::fatalExit(exception.what());
  }
}
