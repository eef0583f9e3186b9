#pragma once

// Looking through text eight bytes at a time for a few byte values: what
// the readers and the layout of answers do on every byte of an answer.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace jsonbatch::json {

inline constexpr std::uint64_t kByteOnes = 0x0101010101010101U;
inline constexpr std::uint64_t kByteHighs = 0x8080808080808080U;

inline std::uint64_t loadWord(const char* at) {
  std::uint64_t word = 0;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// The top bit of each byte of `word` that is zero: the lowest is exact; a
// borrow only runs up from a zero byte, so it may flag bytes above one that
// is, and never flags a word that has none.
constexpr std::uint64_t zeroBytes(std::uint64_t word) {
  return (word - kByteOnes) & ~word & kByteHighs;
}
// The same for the bytes equal to `byte`.
constexpr std::uint64_t bytesEqual(std::uint64_t word, unsigned char byte) {
  return zeroBytes(word ^ (kByteOnes * byte));
}

// Copies a few bytes, at most a few dozen, by moves of a fixed size that
// overlap where they must, reading none past the end, without a call: most
// copies of answers' text are a few bytes, a name or a number.
inline void copyShort(char* to, const char* from, std::size_t count) {
  if (count >= 16) {
    for (std::size_t i = 0; i + 16 < count; i += 16) {
      std::memcpy(to + i, from + i, 16);
    }
    std::memcpy(to + count - 16, from + count - 16, 16);
  } else if (count >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + count - 8, from + count - 8, 8);
  } else if (count >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + count - 4, from + count - 4, 4);
  } else {
    for (std::size_t i = 0; i < count; ++i) to[i] = from[i];
  }
}

// The first place in [at, size) of `data` whose byte `wanted` takes, or
// size; `flags(word)` flags the bytes `wanted` takes in a word, its lowest
// flag exact, as zeroBytes does.
template <class Flags, class Wanted>
std::size_t findFirst(const char* data, std::size_t at, std::size_t size,
                      const Flags& flags, const Wanted& wanted) {
  if constexpr (std::endian::native == std::endian::little) {
    for (; at + 8 <= size; at += 8) {
      if (const std::uint64_t found = flags(loadWord(data + at))) {
        return at + static_cast<std::size_t>(std::countr_zero(found) / 8);
      }
    }
  }
  while (at < size && !wanted(data[at])) ++at;
  return at;
}

// The first quote or backslash in [at, size), or size.
inline std::size_t findQuoteOrBackslash(const char* data, std::size_t at,
                                        std::size_t size) {
  return findFirst(
      data, at, size,
      [](std::uint64_t word) {
        return bytesEqual(word, '"') | bytesEqual(word, '\\');
      },
      [](char c) { return c == '"' || c == '\\'; });
}

}  // namespace jsonbatch::json
