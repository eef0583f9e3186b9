#include <cstdio>
#include <exception>
#include <string_view>
#include <vector>

#include "app/commands.h"
#include "log/exit_status.h"

int main(int argc, char** argv) {
  try {
    std::vector<std::string_view> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    return jsonbatch::app::runProgram(arguments);
  } catch (const std::exception& exception) {
    // Only running out of memory is expected here; report it rather than
    // end with an uncaught exception.
    std::fflush(stdout);
    std::fprintf(stderr, "jsonbatch: %s\n", exception.what());
    std::fflush(stderr);
    return jsonbatch::exitFatal;
  }
}
