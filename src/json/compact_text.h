#pragma once

// Compact JSON text kept as it was written, in pieces that need not lie in
// order: an answer's objects are sorted as they close, and a large member is
// then given its place by reference rather than copied again, so that every
// byte of an answer is copied a bounded number of times however deep it sits.
// The text as a whole is read out once, in order, by emit().

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/byte_scan.h"
#include "platform/memory.h"

namespace jsonbatch::json {

// Bytes appended in blocks that never move: a text of hundreds of
// megabytes grows without the copy a growing string makes, and a place in
// it stays valid as the text grows. The first blocks are small, for the
// many small answers; past them blocks are large, from
// platform::allocateLargeBlock.
class TextArena {
 public:
  static constexpr std::size_t kSmallBlock = std::size_t{64} << 10;
  static constexpr std::size_t kSmallBlocks = 32;
  static constexpr std::size_t kLargeBlock = std::size_t{2} << 20;

  TextArena() = default;
  TextArena(TextArena&& other) noexcept { *this = std::move(other); }
  TextArena& operator=(TextArena&& other) noexcept;
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;
  ~TextArena() { release(0); }

  std::uint64_t size() const { return size_; }
  // Bytes held in blocks.
  std::size_t memory() const;

  void put(char byte) {
    if (cursor_ == end_) nextBlock();
    *cursor_++ = byte;
    ++size_;
  }
  void append(const char* bytes, std::size_t count) {
    // Most appends are a few bytes: a name, a number, a comma. They are
    // copied by moves of a fixed size, without a call.
    if (count <= 32 && end_ - cursor_ >= 32) {
      copyShort(cursor_, bytes, count);
      cursor_ += count;
      size_ += count;
      return;
    }
    appendLong(bytes, count);
  }
  void append(std::string_view text) { append(text.data(), text.size()); }
  // Where to write at most `count` bytes, a few dozen, straight into the
  // text; nullptr where its block has less room left. advance() then says
  // where the writing ended.
  char* room(std::size_t count) const {
    return static_cast<std::size_t>(end_ - cursor_) >= count ? cursor_
                                                             : nullptr;
  }
  void advance(char* to) {
    size_ += static_cast<std::uint64_t>(to - cursor_);
    cursor_ = to;
  }
  // Appends the bytes [at, at + count), which lie before the end.
  void appendCopy(std::uint64_t at, std::uint64_t count);

  // Drops everything from `size` on; the blocks stay for what comes next.
  void truncate(std::uint64_t size);
  // Empties the text, keeping at most `keptBytes` of its blocks for reuse.
  void clear(std::size_t keptBytes);
  // Frees the blocks past the text, for a text that is done growing.
  void releaseUnused() noexcept { release(used_); }

  // Whether the bytes [at, at + count), which lie before the end, are kept
  // in one block, and so may be read through one address.
  bool inOneBlock(std::uint64_t at, std::uint64_t count) const {
    return count == 0 || locate(at).block == locate(at + count - 1).block;
  }
  // Where the byte at `at`, which lies before the end, is kept.
  const char* addressOf(std::uint64_t at) const {
    const Location location = locate(at);
    return blocks_[location.block] + location.within;
  }

  // Calls `use(const char*, std::size_t)` for each run of [at, at + count)
  // that lies in one block, in order.
  template <class Use>
  void visit(std::uint64_t at, std::uint64_t count, Use&& use) const {
    while (count != 0) {
      const Location location = locate(at);
      const std::size_t run = static_cast<std::size_t>(
          std::min<std::uint64_t>(count, location.size - location.within));
      use(blocks_[location.block] + location.within, run);
      at += run;
      count -= run;
    }
  }
  // The bytes [at, at + count) written to `into`, which has room for them.
  void copyOut(std::uint64_t at, std::uint64_t count, char* into) const;

 private:
  struct Location {
    std::size_t block;
    std::size_t within;
    std::size_t size;  // of the block
  };
  static constexpr std::uint64_t kSmallSpan = kSmallBlock * kSmallBlocks;
  static Location locate(std::uint64_t at) {
    if (at < kSmallSpan) {
      return {static_cast<std::size_t>(at / kSmallBlock),
              static_cast<std::size_t>(at % kSmallBlock), kSmallBlock};
    }
    const std::uint64_t past = at - kSmallSpan;
    return {kSmallBlocks + static_cast<std::size_t>(past / kLargeBlock),
            static_cast<std::size_t>(past % kLargeBlock), kLargeBlock};
  }
  static std::size_t blockSize(std::size_t block) {
    return block < kSmallBlocks ? kSmallBlock : kLargeBlock;
  }
  void nextBlock();
  void appendLong(const char* bytes, std::size_t count);
  void appendAcross(const char* bytes, std::size_t count);
  // Frees the blocks from `kept` on.
  void release(std::size_t kept) noexcept;

  std::vector<char*> blocks_;
  // Blocks [0, used_) hold the text; the one at used_ - 1 is being filled.
  std::size_t used_ = 0;
  std::uint64_t size_ = 0;
  char* cursor_ = nullptr;
  char* end_ = nullptr;
};

// Allocates what grows large, the tables of a large answer's members and
// nodes, from platform::allocateLargeBlock in whole 2 MB blocks, given back
// to the system when freed; small tables as usual.
template <class T>
struct LargeAllocator {
  using value_type = T;

  LargeAllocator() = default;
  template <class U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    const std::size_t bytes = count * sizeof(T);
    if (bytes < kFrom) return static_cast<T*>(::operator new(bytes));
    char* block = platform::allocateLargeBlock(rounded(bytes));
    if (block == nullptr) throw std::bad_alloc();
    return reinterpret_cast<T*>(block);
  }
  void deallocate(T* at, std::size_t count) noexcept {
    const std::size_t bytes = count * sizeof(T);
    if (bytes < kFrom) {
      ::operator delete(at);
    } else {
      platform::freeLargeBlock(reinterpret_cast<char*>(at), rounded(bytes));
    }
  }
  template <class U>
  bool operator==(const LargeAllocator<U>&) const noexcept {
    return true;
  }

 private:
  static constexpr std::size_t kPage = std::size_t{2} << 20;
  static constexpr std::size_t kFrom = kPage / 2;
  static std::size_t rounded(std::size_t bytes) {
    return (bytes + kPage - 1) / kPage * kPage;
  }
};

template <class T>
using LargeVector = std::vector<T, LargeAllocator<T>>;

// A run of text in the arena, or a node that orders other pieces.
struct TextPiece {
  static constexpr std::uint64_t kNode = std::uint64_t{1} << 63;

  std::uint64_t at = 0;    // the first byte, or the node's number
  std::uint64_t size = 0;  // with kNode set for a node

  static TextPiece span(std::uint64_t from, std::uint64_t to) {
    return {from, to - from};
  }
  static TextPiece node(std::size_t number) { return {number, kNode}; }
  bool isNode() const { return (size & kNode) != 0; }
  bool empty() const { return size == 0; }
  std::size_t nodeNumber() const { return static_cast<std::size_t>(at); }
};

// Pieces written one after another (a sequence), or the members of an
// object, each a pair of pieces: its name with the colon, and its value;
// an object writes its braces and commas itself.
struct TextNode {
  enum class Kind : std::uint8_t { sequence, object };
  Kind kind = Kind::sequence;
  std::uint32_t first = 0;  // in CompactText::pieces
  std::uint32_t count = 0;  // pieces, or members of an object
};

struct CompactText {
  TextArena arena;
  LargeVector<TextNode> nodes;
  LargeVector<TextPiece> pieces;

  // Adds a node over `parts` and returns it as a piece.
  TextPiece addSequence(const TextPiece* parts, std::size_t count);
  // `members` holds a name piece and a value piece for each member.
  TextPiece addObject(const TextPiece* members, std::size_t memberCount);

  // Hands the text of `piece` to `out(std::string_view)` in order, in runs
  // that are never empty.
  template <class Out>
  void emit(TextPiece piece, Out&& out) const;
  std::string text(TextPiece piece) const;
  // Bytes held in the arena and the node tables.
  std::size_t memory() const {
    return arena.memory() + nodes.capacity() * sizeof(TextNode) +
           pieces.capacity() * sizeof(TextPiece);
  }
};

template <class Out>
void CompactText::emit(TextPiece piece, Out&& out) const {
  const auto emitSpan = [&](TextPiece span) {
    arena.visit(span.at, span.size, [&](const char* bytes, std::size_t size) {
      out(std::string_view(bytes, size));
    });
  };
  if (!piece.isNode()) {
    emitSpan(piece);
    return;
  }
  // Nodes nest as deep as the answer; a stack of our own rather than
  // recursion.
  struct Open {
    const TextNode* node;
    std::uint32_t next;
  };
  std::vector<Open> open;
  const auto enter = [&](TextPiece inner) {
    const TextNode& node = nodes[inner.nodeNumber()];
    if (node.kind == TextNode::Kind::object) out(std::string_view("{"));
    open.push_back({&node, 0});
  };
  enter(piece);
  while (!open.empty()) {
    Open& top = open.back();
    const TextNode& node = *top.node;
    if (top.next == node.count) {
      if (node.kind == TextNode::Kind::object) out(std::string_view("}"));
      open.pop_back();
      continue;
    }
    const std::uint32_t at = top.next++;
    TextPiece next;
    if (node.kind == TextNode::Kind::sequence) {
      next = pieces[node.first + at];
    } else {
      // An object's members.
      if (at != 0) out(std::string_view(","));
      emitSpan(pieces[node.first + 2 * at]);
      next = pieces[node.first + 2 * at + 1];
    }
    if (next.isNode()) {
      enter(next);
    } else {
      emitSpan(next);
    }
  }
}

// Where indenting compact text stands between two of its bytes: enough to
// go on from there as if all before had been indented.
struct IndentState {
  std::size_t level = 0;
  bool inString = false;
  bool escaped = false;  // the last byte was a backslash in a string
  char opened = 0;       // a bracket whose line break waits for what follows
};

// Where indenting `compact` from `state` leaves it, found at a fraction of
// the cost of indenting it: a large text is then indented in parts at once.
IndentState indentStateAfter(IndentState state, std::string_view compact);

// Indents compact JSON text with one tab per level, as result.json shows
// it: a line break before each member or element and before a non-empty
// container's closer, ": " after a name, empty containers kept together.
// Takes the text in chunks split anywhere and hands the indented text on in
// chunks of about a megabyte, or appends it all to a string.
class Indenter {
 public:
  using Output = std::function<void(std::string_view)>;

  explicit Indenter(Output output) : output_(std::move(output)) {}
  // Appends to `into`, which is whole after flush(), unless that would need
  // room past `most` bytes (taken a few dozen bytes ahead of the text): the
  // indenting then stops, overflowed() says so, and `into` is left as it
  // was.
  explicit Indenter(std::string& into,
                    std::size_t most = std::numeric_limits<std::size_t>::max())
      : out_(&into), used_(into.size()), start_(into.size()), most_(most) {}
  Indenter(const Indenter&) = delete;
  Indenter& operator=(const Indenter&) = delete;
  // Text that is written as it stands, such as the lines around the
  // values; taken when no value is open.
  void put(std::string_view text);
  // Compact text of values whose first one sits `level` levels deep.
  void setLevel(std::size_t level) { resume({level}); }
  // Compact text that goes on from where `state` stands.
  void resume(const IndentState& state) {
    level_ = state.level;
    inString_ = state.inString;
    escaped_ = state.escaped;
    opened_ = state.opened;
  }
  // False once the indenting has stopped for want of room (overflowed()):
  // the rest of the text, and any taken after, is not scanned.
  bool take(std::string_view compact);
  // Hands on all that is held; or ends the string appended to.
  void flush();
  bool overflowed() const { return overflowed_; }

 private:
  // Where to write `count` bytes and more.
  char* room(std::size_t count) {
    if (out_->size() - used_ >= count) return out_->data() + used_;
    return grow(count);
  }
  char* grow(std::size_t count);
  char* lineBreak(char* to, std::size_t tabs) const;

  Output output_;
  std::size_t level_ = 0;
  bool inString_ = false;
  bool escaped_ = false;  // the last byte taken was a backslash in a string
  char opened_ = 0;       // a bracket whose line break waits for what follows
  std::string buffer_;
  // Where the text goes: buffer_, or the string appended to. Bytes past
  // used_ are room being written into.
  std::string* out_ = &buffer_;
  std::size_t used_ = 0;
  std::size_t start_ = 0;  // of what is appended to a string
  std::size_t most_ = std::numeric_limits<std::size_t>::max();
  bool overflowed_ = false;
};

}  // namespace jsonbatch::json
