#pragma once

// A C stdio file owned by one scope, and the file layer's failure texts that
// the job file and the result file share: "open PATH: no such file or
// directory", "read PATH: is a directory", ... (fileFailure, in the base
// layer, makes those of a failed system call).

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/failure.h"
#include "platform/files.h"

namespace jsonbatch::job {

// Closed without a report when it goes out of scope: for the ways out that
// have failed already. The way out that succeeded calls closeFile.
using platform::StdioFile;

// "open PATH: reason" for the file `path`, whose folder could not be
// reached for the reason `why` gives.
Failure unreachedFailure(const std::filesystem::path& path,
                         const platform::WalkFailure& why);

// Closes the file and reports a failing close, which can mean lost data.
Result<void> closeFile(StdioFile file, const std::filesystem::path& path);

}  // namespace jsonbatch::job
