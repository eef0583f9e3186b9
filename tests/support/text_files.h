#pragma once

// Whole files as text: the jobs tests write and what runs leave behind.

#include <filesystem>
#include <string>
#include <string_view>

namespace jsonbatch::test {

// The whole content of a file, or empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// Replaces the file's content with `text`, byte for byte; a test failure
// when it cannot.
void writeFile(const std::filesystem::path& path, std::string_view text);

}  // namespace jsonbatch::test
