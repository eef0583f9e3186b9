/*
 * Builds paths beneath a base folder and tells whether a path stays there. Names are joined and
 * cleaned as text, then placed against the base by text alone; the last two functions go on to the
 * file system, one comparing both paths with links resolved, the other opening the folder from the
 * base downwards.
 */
#include "platform/paths.h"

#include <optional>
#include <string>
#include <system_error>

#include "platform/files.h"

namespace jsonbatch::platform {

namespace {

std::filesystem::path withoutTrailingSeparator(std::filesystem::path path) {
  // lexically_normal keeps "a/b/" as "a/b/"; the folder is "a/b" either way.
  while (!path.has_filename() && path.has_relative_path()) {
    // For "a/b/" the parent is "a/b"; a bare root has no relative part, so the loop leaves it
    // whole.
    path = path.parent_path();
  }
  return path;
}

}  // namespace

std::filesystem::path joinClean(const std::filesystem::path& base,
                                std::string_view name) {
  // Base "/srv" with name "/etc" becomes "/srv//etc", then "/srv/etc". A name of "../x" still
  // climbs to "/x", so callers must check containment.
  std::filesystem::path::string_type joined = base.native();
  if (!name.empty()) {
    joined += std::filesystem::path::preferred_separator;
    // Names are UTF-8 inside the program. A path made from char text would
    // take it in the code page on Windows.
    joined +=
        std::filesystem::path(
            std::u8string_view(reinterpret_cast<const char8_t*>(name.data()),
                               name.size()))
            .native();
  }
  return withoutTrailingSeparator(
      std::filesystem::path(joined).lexically_normal());
}

Containment containmentIn(const std::filesystem::path& base,
                          const std::filesystem::path& cleaned) {
  std::filesystem::path relative = cleaned.lexically_relative(
      withoutTrailingSeparator(base.lexically_normal()));
  // Empty when no relative path exists, as between different roots. Whole names are compared:
  // "/a/bc" against "/a/b" gives "../bc", hence outside.
  if (relative.empty()) return Containment::outside;
  if (relative == ".") return Containment::base;
  if (*relative.begin() == "..") return Containment::outside;
  return Containment::inside;
}

bool resolvesStrictlyInside(const std::filesystem::path& base,
                            const std::filesystem::path& cleaned) {
  std::optional<std::filesystem::path> realBase = resolveLinks(base);
  // A path that cannot be resolved counts as not inside.
  if (!realBase) return false;
  std::optional<std::filesystem::path> realPath = resolveLinks(cleaned);
  if (!realPath) return false;
  return containmentIn(*realBase, *realPath) == Containment::inside;
}

Walked<Folder> openInBase(const std::filesystem::path& base,
                          const std::filesystem::path& cleaned, LastName last) {
  const std::filesystem::path cleanBase =
      withoutTrailingSeparator(base.lexically_normal());
  if (containmentIn(cleanBase, cleaned) == Containment::outside) {
    return WalkFailure{Blocked::refused, "outside the base folder"};
  }
  Walked<Folder> folder = Folder::open(cleanBase);
  if (!folder) return folder;
  return folder->openBeneath(cleaned.lexically_relative(cleanBase), last);
}

}  // namespace jsonbatch::platform
