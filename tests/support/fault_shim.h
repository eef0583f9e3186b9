#pragma once

// The shim built beside the end-to-end tests (e2e/fault_shim), preloaded
// into the runs of its owner's life, with a fault chosen by an environment
// variable. ASan insists on coming first among preloaded libraries; the shim
// comes first instead. For end-to-end tests only: JSONBATCH_FAULT_SHIM names
// the shim there.

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "support/scoped_env.h"

namespace jsonbatch::test {

// Why a test of the shim is left out under wine (SKIP_UNDER_WINE).
inline constexpr const char* kNoPreloadUnderWine =
    "the fault shim goes in through LD_PRELOAD, which reaches no Windows "
    "program";

class FaultShim {
 public:
  FaultShim(const std::string& variable, const std::string& value)
      : preload_("LD_PRELOAD", JSONBATCH_FAULT_SHIM),
        asan_("ASAN_OPTIONS", asanOptions()),
        fault_(variable, value) {}

  static bool available() {
    return std::filesystem::exists(JSONBATCH_FAULT_SHIM);
  }

 private:
  static std::string asanOptions() {
    const char* options = getenv("ASAN_OPTIONS");
    std::string text = options != nullptr ? options : "";
    if (!text.empty()) text += ':';
    return text + "verify_asan_link_order=0";
  }

  ScopedEnv preload_;
  ScopedEnv asan_;
  ScopedEnv fault_;
};

}  // namespace jsonbatch::test
