#pragma once

#include <filesystem>

namespace jsonbatch::test {

// A fresh folder under the system's temporary folder, removed with everything
// in it when the owner goes. Tests that write or remove files work only in
// here: they run as root, and nothing they do may reach outside.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace jsonbatch::test
