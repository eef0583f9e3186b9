#include "json/compact_text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "json/byte_scan.h"
#include "platform/memory.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define JSONBATCH_INDENT_SSE2 1
#endif

namespace jsonbatch::json {

// ---------------------------------------------------------------------------
// The arena

TextArena& TextArena::operator=(TextArena&& other) noexcept {
  if (this == &other) return *this;
  release(0);
  blocks_ = std::move(other.blocks_);
  used_ = std::exchange(other.used_, 0);
  size_ = std::exchange(other.size_, 0);
  cursor_ = std::exchange(other.cursor_, nullptr);
  end_ = std::exchange(other.end_, nullptr);
  other.blocks_.clear();
  return *this;
}

void TextArena::release(std::size_t kept) noexcept {
  for (std::size_t block = kept; block < blocks_.size(); ++block) {
    platform::freeLargeBlock(blocks_[block], blockSize(block));
  }
  if (kept < blocks_.size()) blocks_.resize(kept);
}

std::size_t TextArena::memory() const {
  const std::size_t small = std::min(blocks_.size(), kSmallBlocks);
  return small * kSmallBlock + (blocks_.size() - small) * kLargeBlock;
}

void TextArena::nextBlock() {
  if (used_ == blocks_.size()) {
    blocks_.reserve(blocks_.size() + 1);
    char* block = platform::allocateLargeBlock(blockSize(used_));
    if (block == nullptr) throw std::bad_alloc();
    blocks_.push_back(block);
  }
  cursor_ = blocks_[used_];
  end_ = cursor_ + blockSize(used_);
  ++used_;
}

void TextArena::appendLong(const char* bytes, std::size_t count) {
  if (static_cast<std::size_t>(end_ - cursor_) >= count) {
    std::memcpy(cursor_, bytes, count);
    cursor_ += count;
    size_ += count;
    return;
  }
  appendAcross(bytes, count);
}

void TextArena::appendAcross(const char* bytes, std::size_t count) {
  while (count != 0) {
    if (cursor_ == end_) nextBlock();
    const std::size_t run =
        std::min(count, static_cast<std::size_t>(end_ - cursor_));
    std::memcpy(cursor_, bytes, run);
    cursor_ += run;
    size_ += run;
    bytes += run;
    count -= run;
  }
}

void TextArena::appendCopy(std::uint64_t at, std::uint64_t count) {
  // The source lies wholly before the end, and blocks never move, so each
  // run stays valid while the end grows.
  visit(at, count,
        [&](const char* bytes, std::size_t size) { append(bytes, size); });
}

void TextArena::truncate(std::uint64_t size) {
  if (size >= size_) return;
  size_ = size;
  if (size == 0) {
    used_ = 0;
    cursor_ = end_ = nullptr;
    return;
  }
  // The block that holds the last byte kept goes on being filled.
  const Location last = locate(size - 1);
  used_ = last.block + 1;
  char* block = blocks_[last.block];
  cursor_ = block + last.within + 1;
  end_ = block + last.size;
}

void TextArena::clear(std::size_t keptBytes) {
  truncate(0);
  std::size_t kept = 0;
  for (std::size_t bytes = 0; kept < blocks_.size(); ++kept) {
    bytes += blockSize(kept);
    if (bytes > keptBytes && kept != 0) break;
  }
  release(kept);
}

void TextArena::copyOut(std::uint64_t at, std::uint64_t count,
                        char* into) const {
  visit(at, count, [&](const char* bytes, std::size_t size) {
    std::memcpy(into, bytes, size);
    into += size;
  });
}

// ---------------------------------------------------------------------------
// Nodes

namespace {

// A node counts its pieces in 32 bits: past that the answer is larger
// than our text can hold, which is no want of memory.
std::uint32_t narrow(std::size_t count) {
  if (count > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error(
        "answer too large: more than 4294967295 pieces of text");
  }
  return static_cast<std::uint32_t>(count);
}

}  // namespace

TextPiece CompactText::addSequence(const TextPiece* parts, std::size_t count) {
  const std::size_t number = nodes.size();
  nodes.push_back(
      {TextNode::Kind::sequence, narrow(pieces.size()), narrow(count)});
  pieces.insert(pieces.end(), parts, parts + count);
  return TextPiece::node(number);
}

TextPiece CompactText::addObject(const TextPiece* members,
                                 std::size_t memberCount) {
  const std::size_t number = nodes.size();
  nodes.push_back(
      {TextNode::Kind::object, narrow(pieces.size()), narrow(memberCount)});
  pieces.insert(pieces.end(), members, members + 2 * memberCount);
  return TextPiece::node(number);
}

std::string CompactText::text(TextPiece piece) const {
  std::string out;
  emit(piece, [&](std::string_view run) { out.append(run); });
  return out;
}

// ---------------------------------------------------------------------------
// Indentation

namespace {

// Indented text is handed on once this much has gathered.
constexpr std::size_t kOutputSize = std::size_t{1} << 20;

// The bytes that end a run of plain bytes outside strings.
constexpr std::array<bool, 256> kStructural = [] {
  std::array<bool, 256> table{};
  for (const char c : std::string_view("\"{}[],:")) {
    table[static_cast<unsigned char>(c)] = true;
  }
  return table;
}();

}  // namespace

char* Indenter::grow(std::size_t count) {
  if (!output_) {
    if (used_ + count > most_) {
      // What is indented from now on is written over and over in the same
      // room, and thrown away.
      overflowed_ = true;
      used_ = start_;
      if (out_->size() - used_ < count) out_->resize(used_ + count);
      return out_->data() + used_;
    }
    out_->resize(std::max(used_ + count, std::min(2 * out_->size(), most_)));
    return out_->data() + used_;
  }
  if (used_ >= kOutputSize) flush();
  if (buffer_.size() - used_ < count) {
    buffer_.resize(std::max(kOutputSize + kOutputSize / 4, used_ + count));
  }
  return buffer_.data() + used_;
}

namespace {

// Room past what is written that the writing below may scribble on, so
// that short runs and line breaks are written by fixed-size stores.
constexpr std::size_t kSlack = 16;

// Copies a run of at most 64 bytes, most often a few.
inline char* copySpan(char* to, const char* from, std::size_t size) {
  copyShort(to, from, size);
  return to + size;
}

}  // namespace

char* Indenter::lineBreak(char* to, std::size_t tabs) const {
  *to++ = '\n';
  if (tabs <= kSlack) {
    // Sixteen tabs written, as many kept; the rest is written over.
    std::memset(to, '\t', kSlack);
  } else {
    std::memset(to, '\t', tabs);
  }
  return to + tabs;
}

IndentState indentStateAfter(IndentState state, std::string_view compact) {
  const char* const data = compact.data();
  const std::size_t size = compact.size();
  std::size_t at = 0;
  // The steps of Indenter::take, without its writing.
  while (at < size) {
    if (state.opened != 0) {
      if (data[at] == (state.opened == '{' ? '}' : ']')) {
        ++at;
      } else {
        ++state.level;
      }
      state.opened = 0;
      continue;
    }
    if (state.inString) {
      if (state.escaped) {
        ++at;
        state.escaped = false;
        continue;
      }
      at = findQuoteOrBackslash(data, at, size);
      if (at == size) break;
      if (data[at++] == '"') {
        state.inString = false;
      } else if (at == size) {
        state.escaped = true;
      } else {
        ++at;
      }
      continue;
    }
    // Outside strings only quotes and brackets change where it stands;
    // a bracket and its curly twin differ only in the bit 0x20 sets.
    at = findFirst(
        data, at, size,
        [](std::uint64_t word) {
          const std::uint64_t folded = word & ~(kByteOnes * 0x20);
          return bytesEqual(word, '"') | bytesEqual(folded, '[') |
                 bytesEqual(folded, ']');
        },
        [](char c) {
          return c == '"' || c == '[' || c == '{' || c == ']' || c == '}';
        });
    if (at == size) break;
    const char c = data[at++];
    if (c == '"') {
      state.inString = true;
    } else if (c == '[' || c == '{') {
      state.opened = c;
    } else {
      --state.level;
    }
  }
  return state;
}

void Indenter::put(std::string_view text) {
  std::memcpy(room(text.size()), text.data(), text.size());
  used_ += text.size();
}

void Indenter::flush() {
  if (!output_) {
    out_->resize(overflowed_ ? start_ : used_);
    return;
  }
  if (used_ == 0) return;
  output_(std::string_view(buffer_.data(), used_));
  used_ = 0;
}

namespace {

// The bytes of `bytes` that a string ends or escapes at, and those outside
// strings that indenting acts on: a bit each, lowest first.
#if defined(JSONBATCH_INDENT_SSE2)
inline unsigned stopsInString(__m128i bytes) {
  return static_cast<unsigned>(_mm_movemask_epi8(
      _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                   _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\')))));
}
#endif

}  // namespace

bool Indenter::take(std::string_view compact) {
  const char* at = compact.data();
  const char* const end = at + compact.size();
  // The state is kept in locals while the text is taken: every byte is
  // written through a char pointer, which may alias any member as far as
  // the compiler knows, and would have them all read again after each.
  std::size_t level = level_;
  bool inString = inString_;
  bool escaped = escaped_;
  char opened = opened_;
  char* to = room(kSlack);
  char* roomEnd = out_->data() + out_->size();
  // Room for a line break and what may come before it: a run of up to
  // kSpanRoom bytes, or sixteen copied at once.
  constexpr std::size_t kSpanRoom = 64;
  const auto ensureRoom = [&] {
    const std::size_t wanted = kSpanRoom + level + 3 + kSlack;
    if (static_cast<std::size_t>(roomEnd - to) >= wanted) return;
    used_ = static_cast<std::size_t>(to - out_->data());
    to = room(wanted);
    roomEnd = out_->data() + out_->size();
  };
  while (at != end && !overflowed_) {
    ensureRoom();
    if (opened != 0) {
      *to++ = opened;
      if (*at == (opened == '{' ? '}' : ']')) {
        *to++ = *at++;
      } else {
        to = lineBreak(to, ++level);
      }
      opened = 0;
      continue;
    }
    if (inString) {
      if (escaped) {
        *to++ = *at++;
        escaped = false;
        continue;
      }
      // Most strings are short, names and values alike, and are copied a
      // byte at a time; one that has proved long, sixteen at a time, the
      // stores past its end written over after. Its escapes are passed
      // over here, two bytes at a time, since a string full of them would
      // otherwise cost a trip round the outer loop for each.
      for (;;) {
        const char* const shortEnd = end - at > 16 ? at + 16 : end;
        while (at != shortEnd && *at != '"' && *at != '\\') *to++ = *at++;
        if (at == shortEnd && at != end) {
#if defined(JSONBATCH_INDENT_SSE2)
          while (end - at >= 16) {
            ensureRoom();
            const __m128i bytes =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to), bytes);
            if (const unsigned stops = stopsInString(bytes)) {
              const auto skip =
                  static_cast<std::size_t>(std::countr_zero(stops));
              at += skip;
              to += skip;
              break;
            }
            at += 16;
            to += 16;
          }
#endif
          while (at != end && *at != '"' && *at != '\\') {
            if (static_cast<std::size_t>(roomEnd - to) < 16) ensureRoom();
            *to++ = *at++;
          }
        }
        if (at == end) break;
        const char c = *at++;
        *to++ = c;
        if (c == '"') {
          inString = false;
          break;
        }
        if (at == end) {
          escaped = true;
          break;
        }
        *to++ = *at++;
        ensureRoom();
        if (overflowed_) break;
      }
      continue;
    }
    // Outside strings runs are short (numbers and words): a byte at a time,
    // as far as the room taken goes.
    const char* const spanEnd =
        static_cast<std::size_t>(end - at) > kSpanRoom ? at + kSpanRoom : end;
    const char* const run = at;
    while (at != spanEnd && !kStructural[static_cast<unsigned char>(*at)]) ++at;
    to = copySpan(to, run, static_cast<std::size_t>(at - run));
    if (at == spanEnd) continue;
    const char c = *at++;
    switch (c) {
      case '"':
        *to++ = '"';
        inString = true;
        break;
      case '{':
      case '[':
        opened = c;
        break;
      case '}':
      case ']':
        to = lineBreak(to, --level);
        *to++ = c;
        break;
      case ',':
        *to++ = ',';
        to = lineBreak(to, level);
        break;
      default:  // ':'
        *to++ = ':';
        *to++ = ' ';
        break;
    }
  }
  if (!overflowed_) used_ = static_cast<std::size_t>(to - out_->data());
  level_ = level;
  inString_ = inString;
  escaped_ = escaped;
  opened_ = opened;
  return !overflowed_;
}

}  // namespace jsonbatch::json
