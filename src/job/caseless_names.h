#pragma once

// Member names of the job file matched to field names without regard to
// letter case.

#include <string_view>

namespace jsonbatch::job {

// Whether `name` is `field` (ASCII) ignoring letter case. Unicode's caseless
// matching folds two letters outside ASCII to ASCII ones: U+017F (long s) to
// s and U+212A (Kelvin sign) to k; those match too.
bool sameIgnoringCase(std::string_view name, std::string_view field);

}  // namespace jsonbatch::job
