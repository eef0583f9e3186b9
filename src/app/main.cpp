#include <cstdio>

#include "platform/platform.h"

int main() {
  jsonbatch::Result<std::filesystem::path> base =
      jsonbatch::platform::executableFolder();
  if (!base) {
    std::fprintf(stderr, "jsonbatch: %s\n", base.error().text.c_str());
    return 1;
  }
  // Job runs and the maintenance commands arrive with the command line; until
  // then the program only tells where its base folder is.
  std::printf("jsonbatch: base folder %s\n", base->string().c_str());
  std::fprintf(stderr, "jsonbatch: running jobs is not available yet\n");
  return 2;
}
