#pragma once

// Everything that differs between Linux and Windows sits behind this header;
// the matching source file is the only one compiled on each system.

#include <filesystem>

#include "log/failure.h"

namespace jsonbatch::platform {

// The folder holding the running executable. Jobs, results and logs live
// there, whatever the working directory is.
Result<std::filesystem::path> executableFolder();

}  // namespace jsonbatch::platform
