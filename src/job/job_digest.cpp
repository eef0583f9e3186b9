#include "job/job_digest.h"

// xxHash from its one header: no library to link on either system, and a
// hash made for telling data apart, far faster than reading the file.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace jsonbatch::job {

JobDigest digestOf(std::string_view jobText) {
  const XXH128_hash_t hash = XXH3_128bits(jobText.data(), jobText.size());
  return JobDigest{jobText.size(), hash.high64, hash.low64};
}

}  // namespace jsonbatch::job
