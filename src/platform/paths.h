#pragma once

#include <filesystem>
#include <string_view>

#include "platform/files.h"

namespace jsonbatch::platform {

// Where a cleaned path lies relative to the base folder.
enum class Containment { outside, base, inside };

// Joins a name taken from the command line to the base folder as text, then
// cleans the result lexically ("." and ".." resolved, separators collapsed).
// Joining as text keeps an absolute name under the base folder instead of
// letting it replace the base, as path concatenation would.
std::filesystem::path joinClean(const std::filesystem::path& base,
                                std::string_view name);

// Where an already cleaned path lies, decided on the text alone.
Containment containmentIn(const std::filesystem::path& base,
                          const std::filesystem::path& cleaned);

// True when the path, with every symbolic link on the way resolved, is still
// strictly inside the base folder, also resolved. Guards removals against a
// link inside the base folder that points elsewhere.
bool resolvesStrictlyInside(const std::filesystem::path& base,
                            const std::filesystem::path& cleaned);

// The folder `cleaned` (a path joinClean made, inside the base folder or the
// base folder itself), reached from a descriptor of the base folder one name
// at a time, as Folder::openBeneath does. A path outside the base folder is
// refused.
Walked<Folder> openInBase(const std::filesystem::path& base,
                          const std::filesystem::path& cleaned, LastName last);

}  // namespace jsonbatch::platform
