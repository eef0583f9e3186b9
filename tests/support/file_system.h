#pragma once

// What the tests of the platform layer ask of the file system by name,
// beside the calls the program makes.

#include <cstdio>
#include <filesystem>

namespace jsonbatch::test {

// std::fopen for a path that may hold any character. nullptr with errno set
// on failure.
std::FILE* openFileStream(const std::filesystem::path& path, const char* mode);

// Whether `path` itself is a symbolic link, not following it. False when
// there is nothing at `path`.
bool isSymbolicLink(const std::filesystem::path& path);

}  // namespace jsonbatch::test
