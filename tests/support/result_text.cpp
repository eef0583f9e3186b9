/*
 * Drains the slots through finish, joining the pieces in the order they are handed over; an error
 * from finish discards the text gathered so far.
 */
#include "support/result_text.h"

#include <string_view>
#include <utility>

namespace jsonbatch::test {

Result<std::string> resultText(batch::ResultSlots& slots, std::size_t threads) {
  std::string text;
  Result<void> written = slots.finish(
      [&](std::string_view piece) -> Result<void> {
        text += piece;
        return {};
      },
      threads);
  if (!written) return written.error();
  return Result<std::string>(boost::system::in_place_value, std::move(text));
}

}  // namespace jsonbatch::test
