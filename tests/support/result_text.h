#pragma once

// The text of result.json that a run's slots give, joined into one string
// for a test to compare: the program itself only ever writes it in pieces.

#include <cstddef>
#include <string>

#include "base/failure.h"
#include "batch/result_slots.h"

namespace jsonbatch::test {

// `threads` as ResultSlots::finish takes it.
Result<std::string> resultText(batch::ResultSlots& slots,
                               std::size_t threads = 0);

}  // namespace jsonbatch::test
