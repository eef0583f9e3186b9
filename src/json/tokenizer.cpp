/*
 * Keeps the kinds of the open containers as a stack of single bits, and turns a flaw into the
 * message a failure reports.
 */
#include "json/tokenizer.h"

#include <fmt/format.h>

namespace jsonbatch::json {

void OpenLevels::push(Container kind) {
  const std::uint64_t word = size_ / 64;
  const std::uint64_t bit = std::uint64_t{1} << (size_ % 64);
  // One new word is enough, as size_ grows by one: level 64 is bit 0 of word 1.
  if (word == bits_.size()) bits_.push_back(0);
  if (kind == Container::object) {
    bits_[word] |= bit;
  } else {
    // pop() leaves a closed level's bit set, so without this an array opened there could read as
    // an object.
    bits_[word] &= ~bit;
  }
  ++size_;
}

void OpenLevels::clear() {
  // The bits of one text too deep are not kept for the rest of the process.
  constexpr std::size_t kKeptWords = 1024;
  if (bits_.capacity() > kKeptWords) {
    // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
    std::vector<std::uint64_t>().swap(bits_);
  } else {
    bits_.clear();
  }
  size_ = 0;
}

std::string describe(const JsonFlaw& flaw, std::string_view head) {
  std::string_view what = "syntax error";
  switch (flaw.kind) {
    case Flaw::syntax:
      if (flaw.offset == 0 && head.starts_with("\xEF\xBB\xBF")) {
        what = "unexpected byte-order mark";
      }
      break;
    case Flaw::endOfText:
      what = "unexpected end of text";
      break;
    case Flaw::textAfterValue:
      what = "unexpected text after the value";
      break;
    case Flaw::badEscape:
      what = "invalid \\u escape";
      break;
    case Flaw::tooDeep:
      return fmt::format("nesting deeper than {} levels at offset {}",
                         maxJsonDepth, flaw.offset);
    case Flaw::numberTooLarge:
      what = "number too large for a double";
      break;
  }
  return fmt::format("{} at offset {}", what, flaw.offset);
}

}  // namespace jsonbatch::json
