#pragma once

// A C stdio file owned by one scope, and the file layer's failure texts that
// the job file and the result file share: "open PATH: no such file or
// directory", "read PATH: is a directory", ...

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>

#include "log/failure.h"

namespace jsonbatch::job {

struct CloseStdioFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
// Closed without a report when it goes out of scope: for the ways out that
// have failed already. The way out that succeeded calls closeFile.
using StdioFile = std::unique_ptr<std::FILE, CloseStdioFile>;

// "STEP PATH: reason", the reason being the system's text for `error` (an
// errno value) in lower case.
Failure fileFailure(std::string_view step, const std::filesystem::path& path,
                    int error);

// Closes the file and reports a failing close, which can mean lost data.
Result<void> closeFile(StdioFile file, const std::filesystem::path& path);

}  // namespace jsonbatch::job
