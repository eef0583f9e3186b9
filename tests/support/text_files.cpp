/*
 * Reads and writes whole files in binary mode, so line ends and other bytes pass through
 * unchanged.
 */
#include "support/text_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace jsonbatch::test {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes, so the check after it also catches late write errors, and a failed open too.
  out.close();
  if (!out.good()) ADD_FAILURE() << "cannot write " << path;
}

}  // namespace jsonbatch::test
