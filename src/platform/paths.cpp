#include "platform/paths.h"

#include <string>
#include <system_error>

namespace jsonbatch::platform {

namespace {

std::filesystem::path withoutTrailingSeparator(std::filesystem::path path) {
  // lexically_normal keeps "a/b/" as "a/b/"; the folder is "a/b" either way.
  while (!path.has_filename() && path.has_relative_path()) {
    path = path.parent_path();
  }
  return path;
}

}  // namespace

std::filesystem::path joinClean(const std::filesystem::path& base,
                                std::string_view name) {
  std::filesystem::path::string_type joined = base.native();
  if (!name.empty()) {
    joined += std::filesystem::path::preferred_separator;
    joined += std::filesystem::path(std::string(name)).native();
  }
  return withoutTrailingSeparator(
      std::filesystem::path(joined).lexically_normal());
}

Placement placeWithin(const std::filesystem::path& base,
                      const std::filesystem::path& cleaned) {
  std::filesystem::path relative = cleaned.lexically_relative(
      withoutTrailingSeparator(base.lexically_normal()));
  if (relative.empty()) return Placement::kOutside;
  if (relative == ".") return Placement::kBase;
  if (*relative.begin() == "..") return Placement::kOutside;
  return Placement::kInside;
}

bool resolvesStrictlyInside(const std::filesystem::path& base,
                            const std::filesystem::path& cleaned) {
  std::error_code error;
  std::filesystem::path realBase = std::filesystem::canonical(base, error);
  if (error) return false;
  std::filesystem::path realPath =
      std::filesystem::weakly_canonical(cleaned, error);
  if (error) return false;
  return placeWithin(realBase, realPath) == Placement::kInside;
}

}  // namespace jsonbatch::platform
