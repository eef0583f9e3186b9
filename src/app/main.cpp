#include <exception>
#include <string_view>
#include <vector>

#include "app/commands.h"
#include "log/error_log.h"

int main(int argc, char** argv) {
  try {
    std::vector<std::string_view> arguments;
    for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i]);
    return jsonbatch::app::runProgram(arguments);
  } catch (const std::exception& exception) {
    // Only running out of memory is expected here: a fatal failure like any
    // other, never an uncaught exception.
    jsonbatch::log::fatalExit(exception.what());
  }
}
