#include "json/text_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include "json/numbers.h"
#include "json/paged_vector.h"
#include "json/text_rules.h"
#include "json/tokenizer.h"

namespace jsonbatch::json {

const KeptMember* KeptObject::find(std::string_view name) const {
  const auto at =
      std::lower_bound(members.begin(), members.end(), name,
                       [&](const KeptMember& member, std::string_view wanted) {
                         return nameOf(member) < wanted;
                       });
  if (at == members.end() || nameOf(*at) != name) return nullptr;
  return &*at;
}

namespace {

// An object whose members came out of order is rewritten in order where it
// lies when its text is no longer than this. A longer one gets a node that
// refers to its long members where they lie, so that a member's text is not
// copied again at every level of a deep answer; its short members are
// copied into their positions, since a reference to each would take more than
// its text.
constexpr std::uint64_t kSmallObject = 512;
constexpr std::uint64_t kSmallMember = 512;
// The first member of an object has no comma before it.
constexpr std::uint64_t kNoComma = std::numeric_limits<std::uint64_t>::max();
// Memory a reader keeps from one text to the next.
constexpr std::size_t kKeptBytes = std::size_t{4} << 20;
constexpr std::size_t kKeptMemberPages = 16;
// Objects of at most this many members are sorted by insertion.
constexpr std::size_t kFewMembers = 16;

// The names of the last object of few members closed at each of the first
// depths, in the order they came, and their sorted order: the records of a
// listing mostly have the same names in the same order, and so need neither
// comparing with each other nor sorting again.
constexpr std::size_t kShapeDepths = 8;
constexpr std::uint32_t kShapeBytes = 256;
struct Shape {
  char names[kShapeBytes];
  std::uint32_t ends[kFewMembers];   // where each name ends in names
  std::uint32_t order[kFewMembers];  // as sortMembers puts them
  std::uint32_t count = 0;           // names
  std::uint32_t ordered = 0;
  // The first name not after the one before it; count where there is none.
  std::uint32_t disorder = 0;
  bool known = false;

  std::string_view name(std::size_t i) const {
    const std::uint32_t from = i == 0 ? 0 : ends[i - 1];
    return {names + from, ends[i] - from};
  }
};

// Whether two names are one: most are short, and compared without a call.
inline bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.size() > 16) return std::memcmp(a.data(), b.data(), a.size()) == 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// A name whose text in quotes is the name itself is read in the text,
// rather than copied apart.
constexpr std::uint32_t kNameInText = std::numeric_limits<std::uint32_t>::max();

// A member of an object being read: as small as it can be, since a large
// object holds millions of them while it is put in order. It ends where the
// next one's comma is, or at the object's closing brace.
struct Member {
  std::uint64_t textStart = 0;  // its name's opening quote
  std::uint32_t nameAt = 0;     // in Builder::names_, or kNameInText
  std::uint32_t nameSize = 0;
  std::uint32_t nameTextSize = 0;  // the name in quotes, and the colon
  // The value's node when it is one, or a string's decoded text when it is
  // kept; -1 where there is none.
  std::int32_t nodeOrText = -1;
  std::int32_t object = -1;
  Kind kind = Kind::null;

  std::uint64_t valueStart() const { return textStart + nameTextSize; }
  std::int32_t node() const { return kind == Kind::string ? -1 : nodeOrText; }
  std::int32_t text() const { return kind == Kind::string ? nodeOrText : -1; }
  TextPiece value(std::uint64_t end) const {
    return node() >= 0 ? TextPiece::node(static_cast<std::size_t>(node()))
                       : TextPiece::span(valueStart(), end);
  }
};
static_assert(sizeof(Member) <= 32);

// The members of one object among those of the open objects.
struct MembersOf {
  const PagedVector<Member>& all;
  std::size_t first;
  const Member& operator[](std::size_t i) const { return all[first + i]; }
};

// A list or an object being read.
struct Frame {
  bool isObject = false;
  Keeping keeping = Keeping::none;  // of an object's members
  bool watched = false;     // whose values the interest may be asked about
  bool outOfOrder = false;  // a name came that was not after the one before
  // Its names so far are the first of its depth's Shape: its order is told
  // by that shape, rather than by outOfOrder, until one differs.
  bool matching = false;
  bool hasNode = false;   // a value in it is a node
  bool hasKept = false;   // a value in it holds kept members
  bool hasLarge = false;  // a member of it is longer than kSmallMember
  // The names of the members kept, for Keeping::asked.
  std::span<const std::string_view> asked;
  std::uint64_t start = 0;    // its opening bracket
  std::uint64_t closeAt = 0;  // its closing bracket, once it is closed
  // Where its text not yet among its parts begins.
  std::uint64_t plainFrom = 0;
  std::size_t partsStart = 0;
  std::size_t membersStart = 0;
  std::size_t namesStart = 0;
  std::uint64_t count = 0;  // values so far
  bool onlyObjects = true;  // every element an object or null
  std::int32_t first = -1;  // the kept members of its first element
};

// A value just read, as its container takes it.
struct Done {
  Kind kind = Kind::null;
  std::uint64_t start = 0;
  TextPiece piece;
  std::int32_t object = -1;
  std::int32_t text = -1;
  std::uint64_t count = 0;
  bool onlyObjects = true;
};

// Eight bytes of a name from `from` on as a number, in the names' byte
// order, zeros past its end.
std::uint64_t wordOf(std::string_view name, std::size_t from) {
  if constexpr (std::endian::native == std::endian::little) {
    // Eight bytes there are loaded at once, and their order turned.
    if (name.size() >= from + 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, name.data() + from, sizeof word);
#if defined(__GNUC__)
      return __builtin_bswap64(word);
#else
      std::uint64_t turned = 0;
      for (int i = 0; i < 8; ++i) {
        turned = turned << 8 | (word & 0xff);
        word >>= 8;
      }
      return turned;
#endif
    }
  }
  std::uint64_t word = 0;
  for (std::size_t i = from; i < name.size() && i < from + 8; ++i) {
    word |= std::uint64_t{static_cast<unsigned char>(name[i])}
            << (56 - 8 * (i - from));
  }
  return word;
}

// A name's first sixteen bytes and its length, beside the member's
// number: most names differ there, or are no longer, and the keys lie
// together where the names do not.
struct SortKey {
  std::uint64_t first;
  std::uint64_t second;
  std::uint32_t size;
  std::uint32_t index;
};
constexpr std::uint32_t kKeyBytes = 16;

// Byte order of the names of two keys: below 0 when `a`'s comes first.
template <class NameOf>
int compareKeys(const SortKey& a, const SortKey& b, const NameOf& name) {
  if (a.first != b.first) return a.first < b.first ? -1 : 1;
  if (a.second != b.second) return a.second < b.second ? -1 : 1;
  if (a.size <= kKeyBytes && b.size <= kKeyBytes) {
    // Alike as far as the shorter goes, padding aside.
    return a.size == b.size ? 0 : (a.size < b.size ? -1 : 1);
  }
  const auto rest = [](std::string_view text) {
    return text.size() > kKeyBytes ? text.substr(kKeyBytes)
                                   : std::string_view();
  };
  return rest(name(a.index)).compare(rest(name(b.index)));
}

// Byte `byte` (0 to 15) of the first sixteen bytes of a key's name.
inline unsigned keyByte(const SortKey& key, std::size_t byte) {
  const std::uint64_t word = byte < 8 ? key.first : key.second;
  return static_cast<unsigned>(word >> (56 - 8 * (byte % 8))) & 0xff;
}

// Puts [begin, end) in the order `before` gives, where all keys agree in
// their first `byte` bytes: by their bytes from there on, a bucket of each
// byte's value at a time and in place, which takes a pass or two over the
// keys for each byte where they differ, rather than a comparison of two
// keys for each of n log n steps; `before` orders what is left, few keys
// or ones alike in all sixteen bytes.
template <class Before>
void sortKeys(SortKey* begin, SortKey* end, std::size_t byte,
              const Before& before) {
  constexpr std::size_t kFew = 64;
  for (;;) {
    const auto count = static_cast<std::size_t>(end - begin);
    if (count <= kFew || byte == kKeyBytes) {
      std::sort(begin, end, before);
      return;
    }
    std::size_t sizes[256] = {};
    for (const SortKey* key = begin; key != end; ++key) {
      ++sizes[keyByte(*key, byte)];
    }
    if (sizes[keyByte(*begin, byte)] == count) {
      ++byte;
      continue;
    }
    std::size_t heads[256];
    std::size_t tails[256];
    std::size_t at = 0;
    for (std::size_t value = 0; value < 256; ++value) {
      heads[value] = at;
      at += sizes[value];
      tails[value] = at;
    }
    // Each key goes to its bucket's next position, and the one there to its
    // own, until a key lands where it was taken from.
    for (std::size_t value = 0; value < 256; ++value) {
      while (heads[value] < tails[value]) {
        SortKey moving = begin[heads[value]];
        std::size_t to = keyByte(moving, byte);
        while (to != value) {
          std::swap(moving, begin[heads[to]++]);
          to = keyByte(moving, byte);
        }
        begin[heads[value]++] = moving;
      }
    }
    std::size_t from = 0;
    for (const std::size_t size : sizes) {
      if (size > 1) {
        sortKeys(begin + from, begin + from + size, byte + 1, before);
      }
      from += size;
    }
    return;
  }
}

// Puts `keys`, in the order of their members, in the order of their names,
// of equal names the one read first first, where they differ in at most
// kFewPositions of their first sixteen bytes and length: a pass over them for
// each such byte, from the last, each keeping the order the one before
// left, into `spare` and back, reading and writing in order. Most large
// objects' names are alike but for a few bytes, as numbered names are, and
// this takes fewer, steadier steps than sorting by buckets from the first
// byte. False, with the keys as they were, for names that differ in more.
constexpr std::size_t kFewPositions = 8;

template <class NameOf>
bool sortKeysByPositions(LargeVector<SortKey>& keys,
                         LargeVector<SortKey>& spare, const NameOf& name) {
  std::uint64_t firstDiffer = 0;
  std::uint64_t secondDiffer = 0;
  std::uint32_t sizeDiffer = 0;
  const SortKey lead = keys[0];
  for (const SortKey& key : keys) {
    firstDiffer |= key.first ^ lead.first;
    secondDiffer |= key.second ^ lead.second;
    sizeDiffer |= key.size ^ lead.size;
  }
  // A position is a byte of one of a key's three numbers, the first sixteen
  // bytes and the length (below 256), found by a shift.
  struct BytePosition {
    std::size_t word;
    unsigned shift;
  };
  BytePosition positions[2 * 8 + 1];
  std::size_t positionCount = 0;
  for (std::size_t word = 0; word < 2; ++word) {
    const std::uint64_t differ = word == 0 ? firstDiffer : secondDiffer;
    for (unsigned byte = 0; byte < 8; ++byte) {
      const unsigned shift = 56 - 8 * byte;
      if ((differ >> shift & 0xff) != 0)
        positions[positionCount++] = {word, shift};
    }
  }
  if (sizeDiffer != 0) positions[positionCount++] = {2, 0};
  if (positionCount > kFewPositions) return false;
  const auto wordsOf = [](const SortKey& key) {
    return std::array<std::uint64_t, 3>{key.first, key.second, key.size};
  };
  std::uint32_t counts[kFewPositions][256] = {};
  for (const SortKey& key : keys) {
    const auto words = wordsOf(key);
    for (std::size_t i = 0; i < positionCount; ++i) {
      ++counts[i][words[positions[i].word] >> positions[i].shift & 0xff];
    }
  }
  spare.resize(keys.size());
  // Each pass reads one number of each key, the same for all of them.
  const auto scatter = [&](auto number, unsigned shift, std::uint32_t* at) {
    const SortKey* const end = keys.data() + keys.size();
    SortKey* const into = spare.data();
    for (const SortKey* key = keys.data(); key != end; ++key) {
      into[at[number(*key) >> shift & 0xff]++] = *key;
    }
  };
  for (std::size_t i = positionCount; i-- > 0;) {
    std::uint32_t at = 0;
    for (std::uint32_t& count : counts[i]) {
      const std::uint32_t size = count;
      count = at;
      at += size;
    }
    const BytePosition position = positions[i];
    if (position.word == 0) {
      scatter([](const SortKey& key) { return key.first; }, position.shift,
              counts[i]);
    } else if (position.word == 1) {
      scatter([](const SortKey& key) { return key.second; }, position.shift,
              counts[i]);
    } else {
      scatter([](const SortKey& key) { return std::uint64_t{key.size}; },
              position.shift, counts[i]);
    }
    keys.swap(spare);
  }
  // Names alike in their first sixteen bytes and longer: by the rest.
  for (std::size_t from = 0; from < keys.size();) {
    std::size_t to = from + 1;
    while (to < keys.size() && keys[to].first == keys[from].first &&
           keys[to].second == keys[from].second &&
           keys[to].size == keys[from].size) {
      ++to;
    }
    if (to - from > 1 && keys[from].size > kKeyBytes) {
      std::sort(keys.begin() + static_cast<std::ptrdiff_t>(from),
                keys.begin() + static_cast<std::ptrdiff_t>(to),
                [&](const SortKey& a, const SortKey& b) {
                  const int order = compareKeys(a, b, name);
                  return order != 0 ? order < 0 : a.index < b.index;
                });
    }
    from = to;
  }
  return true;
}

// Byte order of names, as memcmp has it: below 0 when `a` comes first.
// Most names differ in their first byte, and most long ones alike there
// (numbered ones) in their first eight, compared here without a call.
int compareNames(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0])
               ? -1
               : 1;
  }
  if (a.size() >= 8 && b.size() >= 8) {
    const std::uint64_t first = wordOf(a, 0);
    const std::uint64_t second = wordOf(b, 0);
    if (first != second) return first < second ? -1 : 1;
  }
  return a.compare(b);
}

// Asks for the memory at `at` ahead of its use: the members of an object
// are put in order by reading them in no order of their own, and a large
// object's do not stay in the cache.
inline void prefetch(const void* at) {
#if defined(__GNUC__)
  __builtin_prefetch(at);
#else
  (void)at;
#endif
}
// How many members ahead the reading of members in order asks for them.
constexpr std::size_t kAhead = 8;

// Builds the compact text of a text from the tokenizer's events.
class Builder {
 public:
  explicit Builder(const Interest* interest) : interest_(interest) {}

  void reset() {
    doc_.text.arena.clear(kKeptBytes);
    doc_.text.nodes.clear();
    doc_.text.pieces.clear();
    doc_.objects.clear();
    doc_.texts.clear();
    frames_.clear();
    // A reader keeps what most answers need from one to the next.
    members_.clear(kKeptMemberPages);
    names_.clear();
    parts_.clear();
    inKey_ = false;
    capture_ = -1;
    root_ = Done();
    if (names_.capacity() > kKeptBytes) std::string().swap(names_);
    if (scratch_.capacity() > kKeptBytes) LargeVector<char>().swap(scratch_);
  }

  TextDocument release() {
    TextDocument done = std::move(doc_);
    done.root = root_.piece;
    done.kind = root_.kind;
    done.count = root_.count;
    done.onlyObjects = root_.onlyObjects;
    done.object = root_.object;
    doc_ = TextDocument();
    return done;
  }

  void reuse(TextDocument&& done) {
    if (doc_.text.arena.memory() == 0) {
      doc_.text.arena = std::move(done.text.arena);
      doc_.text.arena.clear(kKeptBytes);
    }
  }

  std::size_t memory() const {
    std::size_t bytes =
        doc_.text.memory() + frames_.capacity() * sizeof(Frame) +
        members_.capacity() * sizeof(Member) + names_.capacity() +
        parts_.capacity() * sizeof(TextPiece) + scratch_.capacity() +
        order_.capacity() * sizeof(std::uint32_t);
    for (const KeptObject& object : doc_.objects) {
      bytes += object.names.capacity() +
               object.members.capacity() * sizeof(KeptMember);
    }
    for (const std::string& text : doc_.texts) bytes += text.capacity();
    return bytes;
  }

  void beginObject() {
    beginValue();
    Keeping keeping = Keeping::none;
    std::span<const std::string_view> askedNames;
    if (asked()) {
      const Path here = path();
      keeping = interest_->keepMembers(here);
      if (keeping == Keeping::asked) askedNames = interest_->askedNames(here);
    }
    Frame& frame = open(true, '{');
    frame.keeping = keeping;
    frame.asked = askedNames;
    frame.watched = keeping != Keeping::none;
  }
  void endObject() {
    Frame frame = close('}');
    const std::size_t count = members_.size() - frame.membersStart;
    bool same = false;
    if (frame.matching) {
      const Shape& shape = shapes_[frames_.size()];
      frame.outOfOrder = shape.disorder < count;
      same = count == shape.count;
      frame.matching = same;
    }
    if (!same && count >= 2 && count <= kFewMembers &&
        frames_.size() < kShapeDepths) {
      Shape& shape = shapes_[frames_.size()];
      remember(frame, shape);
      frame.matching = shape.known;
    }
    Done done;
    done.kind = Kind::object;
    done.start = frame.start;
    const auto unseen = [](const Member&, std::uint64_t, TextPiece, TextPiece) {
    };
    if (frame.keeping != Keeping::none) {
      keep(frame, done);
    } else if (!frame.outOfOrder) {
      done.piece = inOrder(frame);
    } else if (rewritable(frame)) {
      sortMembers(frame);
      done.piece = rewrite(frame, unseen);
    } else {
      sortMembers(frame);
      done.piece = sortedNode(frame, unseen);
    }
    members_.truncate(frame.membersStart);
    names_.resize(frame.namesStart);
    parts_.resize(frame.partsStart);
    finishValue(done);
  }

  void beginArray() {
    beginValue();
    const bool watched = frames_.empty() || watchedHere();
    open(false, '[').watched = watched;
  }
  void endArray() {
    const Frame frame = close(']');
    Done done;
    done.kind = Kind::list;
    done.start = frame.start;
    done.piece = inOrder(frame);
    done.object = frame.first;
    done.count = frame.count;
    done.onlyObjects = frame.onlyObjects;
    parts_.resize(frame.partsStart);
    finishValue(done);
  }

  // A number is written as the writer writes its double: straight from the
  // literal where its digits are that double's shortest form, as they
  // mostly are. One beyond a double is written as null, and the text fails
  // once read.
  bool number(const NumberText& number) {
    const std::uint64_t start = beginValue();
    const std::string_view literal = number.literal;
    // An integer of at most 15 digits is its own shortest form.
    if (number.isInteger() &&
        literal.size() - (literal[0] == '-' ? 1 : 0) <= 15) {
      arena().append(literal);
      finishScalar(Kind::number, start);
      return true;
    }
    // Written straight into the text where its block has room: a copy of
    // bytes just written is slow to load.
    char spare[kNumberRoom];
    char* const room = arena().room(kNumberRoom);
    char* const text = room != nullptr ? room : spare;
    char* end = writeShortLiteral(number, text);
    bool held = true;
    if (end == nullptr) {
      if (const std::optional<double> value = literalToDouble(number.literal)) {
        // Not written from its digits: it has more than 15 of them, or
        // lies at an end of the range of doubles.
        end = writeFiniteNumber(text, *value, Digits::many);
      } else {
        held = false;
        end = std::copy_n("null", 4, text);
      }
    }
    if (room != nullptr) {
      arena().advance(end);
    } else {
      arena().append(text, static_cast<std::size_t>(end - text));
    }
    finishScalar(Kind::number, start);
    return held;
  }

  void boolean(bool value) {
    const std::uint64_t start = beginValue();
    arena().append(value ? std::string_view("true")
                         : std::string_view("false"));
    finishScalar(Kind::boolean, start);
  }
  void null() {
    const std::uint64_t start = beginValue();
    arena().append("null");
    finishScalar(Kind::null, start);
  }

  // A name is read where its text is written, unless it held a byte that
  // is written escaped: then its decoded text is kept apart in names_.
  void beginKey() {
    inKey_ = true;
    keyDecoded_ = false;
    Frame& frame = frames_.back();
    if (frame.count != 0) arena().put(',');
    Member& member = members_.emplace_back();
    member.textStart = arena().size();
    member.nameAt = kNameInText;
    arena().put('"');
  }
  void endKey() {
    inKey_ = false;
    Member& member = members_.back();
    const std::uint64_t nameStart = member.textStart + 1;
    // A name read in the text must lie in one block, to be read through
    // one address.
    if (!keyDecoded_ &&
        !arena().inOneBlock(nameStart, arena().size() - nameStart)) {
      keepNameApart();
    }
    const std::uint64_t nameSize = keyDecoded_ ? names_.size() - member.nameAt
                                               : arena().size() - nameStart;
    arena().put('"');
    arena().put(':');
    if (nameSize > std::numeric_limits<std::uint32_t>::max() ||
        arena().size() - member.textStart >
            std::numeric_limits<std::uint32_t>::max()) {
      throw std::length_error("a name longer than 4 GB");
    }
    member.nameSize = static_cast<std::uint32_t>(nameSize);
    member.nameTextSize =
        static_cast<std::uint32_t>(arena().size() - member.textStart);
    Frame& frame = frames_.back();
    const std::size_t at = members_.size() - 1 - frame.membersStart;
    const std::string_view name = nameOf(member);
    if (frame.matching) {
      const Shape& shape = shapes_[frames_.size() - 1];
      if (at < shape.count && sameName(shape.name(at), name)) return;
      frame.matching = false;
      frame.outOfOrder = shape.disorder < at;
    }
    if (at > 0 &&
        compareNames(nameOf(members_[members_.size() - 2]), name) >= 0) {
      frame.outOfOrder = true;
    }
  }

  void beginString() {
    stringStart_ = beginValue();
    capture_ = -1;
    if (!frames_.empty() && frames_.back().keeping != Keeping::none &&
        asked() && interest_->keepText(path())) {
      capture_ = static_cast<std::int32_t>(doc_.texts.size());
      doc_.texts.emplace_back();
    }
    arena().put('"');
  }
  void endString() {
    arena().put('"');
    Done done{Kind::string, stringStart_,
              TextPiece::span(stringStart_, arena().size())};
    done.text = capture_;
    finishValue(done);
  }

  // A run of a name's or a string's text, written escaped.
  void chars(std::string_view text, ChunkKind run) {
    if (inKey_) {
      if (run == ChunkKind::verbatim && !keyDecoded_) {
        arena().append(text);
        return;
      }
      if (!keyDecoded_) keepNameApart();
      names_.append(text);
    } else if (capture_ >= 0) {
      doc_.texts[static_cast<std::size_t>(capture_)].append(text);
    }
    if (run == ChunkKind::verbatim) {
      arena().append(text);
    } else {
      escape(text);
    }
  }

 private:
  TextArena& arena() { return doc_.text.arena; }

  // Writes the closing bracket of the innermost container and takes it off.
  Frame close(char bracket) {
    arena().put(bracket);
    Frame frame = frames_.back();
    frame.closeAt = arena().size() - 1;
    frames_.pop_back();
    return frame;
  }

  // Opens a container with its bracket. Its frame is made where it is
  // kept, since a copy of one just written field by field is slow to load.
  Frame& open(bool isObject, char bracket) {
    Frame& frame = frames_.emplace_back();
    frame.isObject = isObject;
    frame.start = arena().size();
    frame.plainFrom = frame.start;
    frame.partsStart = parts_.size();
    frame.membersStart = members_.size();
    frame.namesStart = names_.size();
    frame.matching = isObject && frames_.size() <= kShapeDepths &&
                     shapes_[frames_.size() - 1].known;
    arena().put(bracket);
    return frame;
  }

  // Whether the value about to begin in the innermost container may be
  // asked about: within reach of the top, in a kept object or at the start
  // of a watched list.
  bool watchedHere() const {
    const Frame& frame = frames_.back();
    return frame.watched && (frame.isObject || frame.count == 0);
  }
  bool asked() const {
    return interest_ != nullptr && frames_.size() <= Interest::kDeepest &&
           (frames_.empty() || watchedHere());
  }

  // The way from the top to the value about to begin.
  Path path() {
    path_.clear();
    for (std::size_t i = 0; i < frames_.size(); ++i) {
      const Frame& frame = frames_[i];
      PathStep step;
      if (frame.isObject) {
        const std::size_t current = i + 1 < frames_.size()
                                        ? frames_[i + 1].membersStart - 1
                                        : members_.size() - 1;
        step.name = nameOf(members_[current]);
      } else {
        step.inList = true;
        step.index = frame.count;
      }
      path_.push_back(step);
    }
    return path_;
  }

  std::string_view nameOf(const Member& member) const {
    if (member.nameAt == kNameInText) {
      return {doc_.text.arena.addressOf(member.textStart + 1), member.nameSize};
    }
    return std::string_view(names_).substr(member.nameAt, member.nameSize);
  }

  // Where the member `i` of a closed frame ends.
  std::uint64_t endOf(const Frame& frame, std::size_t i) const {
    const std::size_t next = frame.membersStart + i + 1;
    return next < members_.size() ? members_[next].textStart - 1
                                  : frame.closeAt;
  }

  // Writes the comma before a list's element (an object's comes before the
  // member's name) and returns where the value starts.
  std::uint64_t beginValue() {
    if (!frames_.empty()) {
      const Frame& frame = frames_.back();
      if (!frame.isObject && frame.count != 0) arena().put(',');
    }
    return arena().size();
  }

  void finishScalar(Kind kind, std::uint64_t start) {
    Done done{kind, start, TextPiece::span(start, arena().size())};
    finishValue(done);
  }

  void finishValue(const Done& done) {
    if (frames_.empty()) {
      root_ = done;
      return;
    }
    Frame& frame = frames_.back();
    std::uint64_t textStart = done.start;
    if (frame.isObject) {
      Member& member = members_.back();
      member.kind = done.kind;
      member.nodeOrText =
          done.piece.isNode()
              ? static_cast<std::int32_t>(done.piece.nodeNumber())
              : (done.kind == Kind::string ? done.text : -1);
      member.object = done.object;
      textStart = member.valueStart();
      if (arena().size() - member.textStart > kSmallMember) {
        frame.hasLarge = true;
      }
      if (done.object >= 0) frame.hasKept = true;
    } else {
      if (frame.count == 0) frame.first = done.object;
      if (done.kind != Kind::object && done.kind != Kind::null) {
        frame.onlyObjects = false;
      }
    }
    if (done.piece.isNode()) {
      frame.hasNode = true;
      // The text before the value, its node, and then the text after it.
      addPart(frame, TextPiece::span(frame.plainFrom, textStart));
      addPart(frame, done.piece);
      frame.plainFrom = arena().size();
    }
    ++frame.count;
  }

  // Adds a piece to the innermost open parts, joined to the one before when
  // that ends where it begins.
  void addPart(const Frame& frame, TextPiece piece) {
    if (!piece.isNode()) {
      if (piece.size == 0) return;
      if (parts_.size() > frame.partsStart) {
        TextPiece& last = parts_.back();
        if (!last.isNode() && last.at + last.size == piece.at) {
          last.size += piece.size;
          return;
        }
      }
    }
    parts_.push_back(piece);
  }

  void escape(std::string_view text) {
    TextArena& out = arena();
    escapeString(text, [&](const char* bytes, std::size_t size) {
      out.append(bytes, size);
    });
  }

  // The name being read is kept apart from now on, starting with what was
  // written of it, which is what it decodes to so far.
  void keepNameApart() {
    keyDecoded_ = true;
    if (names_.size() >= kNameInText) {
      throw std::length_error("names longer than 4 GB");
    }
    Member& member = members_.back();
    member.nameAt = static_cast<std::uint32_t>(names_.size());
    const std::uint64_t from = member.textStart + 1;
    arena().visit(from, arena().size() - from,
                  [&](const char* bytes, std::size_t count) {
                    names_.append(bytes, count);
                  });
  }

  // The text of a list, or of an object that came in order: as written,
  // or, around values that are nodes, a node of the text between them.
  TextPiece inOrder(const Frame& frame) {
    if (!frame.hasNode) return TextPiece::span(frame.start, arena().size());
    addPart(frame, TextPiece::span(frame.plainFrom, arena().size()));
    return doc_.text.addSequence(parts_.data() + frame.partsStart,
                                 parts_.size() - frame.partsStart);
  }

  // Puts in order_ the frame's members (numbered from its first) in byte
  // order of their names, leaving out all but the last of a repeated name.
  void sortMembers(const Frame& frame) {
    order_.clear();
    const std::size_t count = members_.size() - frame.membersStart;
    if (frame.matching) {
      const Shape& shape = shapes_[frames_.size()];
      order_.assign(shape.order, shape.order + shape.ordered);
      return;
    }
    // In order, no name came twice.
    if (!frame.outOfOrder) {
      order_.reserve(count);
      for (std::size_t i = 0; i < count; ++i) {
        order_.push_back(static_cast<std::uint32_t>(i));
      }
      return;
    }
    const auto name = [&](std::uint32_t i) {
      return nameOf(members_[frame.membersStart + i]);
    };
    if (count <= kFewMembers) {
      // Each name looked up once, not at every comparison; only as many
      // positions made as there are names.
      struct Name {
        const char* data;
        std::size_t size;
      } names[kFewMembers];
      for (std::size_t i = 0; i < count; ++i) {
        const std::string_view text = name(static_cast<std::uint32_t>(i));
        names[i] = {text.data(), text.size()};
      }
      sortFew(count, [&](std::uint32_t i) {
        return std::string_view(names[i].data, names[i].size);
      });
      return;
    }
    keys_.clear();
    keys_.reserve(count);
    order_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      const auto index = static_cast<std::uint32_t>(i);
      const std::string_view text = name(index);
      keys_.push_back({wordOf(text, 0), wordOf(text, 8),
                       static_cast<std::uint32_t>(
                           std::min<std::size_t>(text.size(), kKeyBytes + 1)),
                       index});
    }
    // Of equal names the one read first comes first, so that the last read
    // is the last of its run.
    if (!sortKeysByPositions(keys_, spareKeys_, name)) {
      sortKeys(keys_.data(), keys_.data() + keys_.size(), 0,
               [&](const SortKey& a, const SortKey& b) {
                 const int order = compareKeys(a, b, name);
                 return order != 0 ? order < 0 : a.index < b.index;
               });
    }
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (i + 1 < keys_.size() &&
          compareKeys(keys_[i], keys_[i + 1], name) == 0) {
        continue;
      }
      order_.push_back(keys_[i].index);
    }
    // The keys of a large object go before its members are written again,
    // which takes as much memory again.
    if (keys_.capacity() * sizeof(SortKey) > kKeptBytes) {
      LargeVector<SortKey>().swap(keys_);
    }
    if (spareKeys_.capacity() * sizeof(SortKey) > kKeptBytes) {
      LargeVector<SortKey>().swap(spareKeys_);
    }
  }

  // Keeps the names of a closed object of few members, and their sorted
  // order, as its depth's shape; names too long to keep leave none kept.
  void remember(const Frame& frame, Shape& shape) {
    shape.known = false;
    const std::size_t count = members_.size() - frame.membersStart;
    const MembersOf members{members_, frame.membersStart};
    std::uint32_t at = 0;
    shape.disorder = static_cast<std::uint32_t>(count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::string_view name = nameOf(members[i]);
      if (name.size() > kShapeBytes - at) return;
      if (i > 0 && shape.disorder == count &&
          shape.name(i - 1).compare(name) >= 0) {
        shape.disorder = static_cast<std::uint32_t>(i);
      }
      std::memcpy(shape.names + at, name.data(), name.size());
      at += static_cast<std::uint32_t>(name.size());
      shape.ends[i] = at;
    }
    shape.count = static_cast<std::uint32_t>(count);
    sortMembers(frame);
    std::copy(order_.begin(), order_.end(), shape.order);
    shape.ordered = static_cast<std::uint32_t>(order_.size());
    shape.known = true;
  }

  // The same for the few members of most objects: sorted by insertion, the
  // last of equal names after the others and kept alone.
  template <class NameOf>
  void sortFew(std::size_t count, const NameOf& name) {
    std::uint32_t sorted[kFewMembers];
    std::size_t size = 0;
    for (std::uint32_t next = 0; next < count; ++next) {
      std::size_t at = size;
      int order = 1;
      while (at > 0 &&
             (order = compareNames(name(sorted[at - 1]), name(next))) > 0) {
        --at;
      }
      if (at > 0 && order == 0) {
        sorted[at - 1] = next;
        continue;
      }
      for (std::size_t i = size; i > at; --i) sorted[i] = sorted[i - 1];
      sorted[at] = next;
      ++size;
    }
    order_.assign(sorted, sorted + size);
  }

  // Whether an object out of order may be written again in order where it
  // lies: nothing refers into its text, and writing it again copies each
  // byte once, since a member longer than kSmallMember is written again
  // only inside an object no longer than kSmallObject. A larger object
  // with a long member refers to it instead (sortedNode), so that a byte
  // deep in an answer is not copied again at every level.
  bool rewritable(const Frame& frame) {
    return !frame.hasNode && !frame.hasKept &&
           (!frame.hasLarge || arena().size() - frame.start <= kSmallObject);
  }

  // The object's members written again in order where it was. `onMember`
  // is told of each member in its new position, in order, with the position of
  // the comma before it (kNoComma for the first).
  template <class OnMember>
  TextPiece rewrite(const Frame& frame, const OnMember& onMember) {
    // On the stack where the object is small, as most are; from
    // LargeAllocator where it is large, and given back once it is written.
    const auto size = static_cast<std::size_t>(arena().size() - frame.start);
    char small[kSmallObject];
    char* copied = small;
    if (size > sizeof small) {
      scratch_.resize(size);
      copied = scratch_.data();
    }
    arena().copyOut(frame.start, size, copied);
    arena().truncate(frame.start);
    arena().put('{');
    const MembersOf members{members_, frame.membersStart};
    for (std::size_t i = 0; i < order_.size(); ++i) {
      if (i + 2 * kAhead < order_.size()) {
        prefetch(&members[order_[i + 2 * kAhead]]);
      }
      if (i + kAhead < order_.size()) {
        prefetch(copied +
                 (members[order_[i + kAhead]].textStart - frame.start));
      }
      const Member& member = members[order_[i]];
      std::uint64_t comma = kNoComma;
      if (i != 0) {
        comma = arena().size();
        arena().put(',');
      }
      const std::uint64_t at = arena().size();
      arena().append(
          copied + (member.textStart - frame.start),
          static_cast<std::size_t>(endOf(frame, order_[i]) - member.textStart));
      const std::uint64_t value = at + member.nameTextSize;
      onMember(member, comma, TextPiece::span(at, value),
               TextPiece::span(value, arena().size()));
    }
    arena().put('}');
    if (scratch_.capacity() > kKeptBytes) LargeVector<char>().swap(scratch_);
    return TextPiece::span(frame.start, arena().size());
  }

  // An object in order: its short members copied in order after it, its
  // long ones referred to where they lie. `onMember` as for rewrite.
  template <class OnMember>
  TextPiece sortedNode(const Frame& frame, const OnMember& onMember) {
    parts_.resize(frame.partsStart);
    std::uint64_t run = arena().size();
    arena().put('{');
    const MembersOf members{members_, frame.membersStart};
    for (std::size_t i = 0; i < order_.size(); ++i) {
      if (i + 2 * kAhead < order_.size()) {
        prefetch(&members[order_[i + 2 * kAhead]]);
      }
      if (i + kAhead < order_.size()) {
        prefetch(arena().addressOf(members[order_[i + kAhead]].textStart));
      }
      const Member member = members[order_[i]];
      const std::uint64_t end = endOf(frame, order_[i]);
      std::uint64_t comma = kNoComma;
      if (i != 0) {
        comma = arena().size();
        arena().put(',');
      }
      const std::uint64_t size = end - member.textStart;
      if (member.node() < 0 && size <= kSmallMember) {
        const std::uint64_t at = arena().size();
        arena().appendCopy(member.textStart, size);
        const std::uint64_t value = at + member.nameTextSize;
        onMember(member, comma, TextPiece::span(at, value),
                 TextPiece::span(value, arena().size()));
        continue;
      }
      addPart(frame, TextPiece::span(run, arena().size()));
      const TextPiece name =
          TextPiece::span(member.textStart, member.valueStart());
      addPart(frame, name);
      addPart(frame, member.value(end));
      onMember(member, comma, name, member.value(end));
      run = arena().size();
    }
    arena().put('}');
    addPart(frame, TextPiece::span(run, arena().size()));
    return doc_.text.addSequence(parts_.data() + frame.partsStart,
                                 parts_.size() - frame.partsStart);
  }

  // The position in order_ of the member named `name`, or of where it would
  // sort.
  std::size_t sortedPositionOf(const Frame& frame,
                               std::string_view name) const {
    const MembersOf members{members_, frame.membersStart};
    return static_cast<std::size_t>(
        std::lower_bound(order_.begin(), order_.end(), name,
                         [&](std::uint32_t i, std::string_view wanted) {
                           return nameOf(members[i]) < wanted;
                         }) -
        order_.begin());
  }
  bool isAt(const Frame& frame, std::size_t position,
            std::string_view name) const {
    return position < order_.size() &&
           nameOf(members_[frame.membersStart + order_[position]]) == name;
  }

  // An object whose members are kept: its text as any object's, and,
  // apart, the members asked for (or all), and its text cut where the
  // indexKey name sorts.
  void keep(const Frame& frame, Done& done) {
    sortMembers(frame);
    // The positions in order_ of the members asked for, in order.
    asked_.clear();
    bool whole = frame.keeping == Keeping::all;
    if (!whole) {
      for (const std::string_view name : frame.asked) {
        const std::size_t position = sortedPositionOf(frame, name);
        if (!isAt(frame, position, name)) continue;
        asked_.push_back(position);
        const Member& member = members_[frame.membersStart + order_[position]];
        if (member.kind == Kind::object && member.object >= 0 &&
            doc_.objects[static_cast<std::size_t>(member.object)].whole) {
          whole = true;
        }
      }
      std::sort(asked_.begin(), asked_.end());
    }
    const std::string_view indexKey =
        interest_ != nullptr ? interest_->indexKeyName() : std::string_view();
    const std::size_t cut = sortedPositionOf(frame, indexKey);
    const bool named = isAt(frame, cut, indexKey);

    KeptObject kept;
    kept.whole = whole;
    const std::size_t keptCount = whole ? order_.size() : asked_.size();
    kept.members.reserve(keptCount);
    std::size_t namesSize = 0;
    for (std::size_t i = 0; i < keptCount; ++i) {
      const std::size_t at = whole ? i : asked_[i];
      namesSize += members_[frame.membersStart + order_[at]].nameSize;
    }
    // Taken before the object may be written again over the names read in
    // its text; each kept member's follows the one before.
    kept.names.reserve(namesSize);
    for (std::size_t i = 0; i < keptCount; ++i) {
      const std::size_t at = whole ? i : asked_[i];
      kept.names.append(nameOf(members_[frame.membersStart + order_[at]]));
    }
    std::size_t nameAt = 0;
    for (Section& section : sections_) section.parts.clear();
    // Written in one run, each section is one span, from the start of its
    // first member to the end of its last; otherwise it is put together.
    const bool contiguous =
        frame.outOfOrder ? rewritable(frame) : !frame.hasNode;
    bool begun[3] = {};
    std::uint64_t starts[3] = {};
    std::uint64_t ends[3] = {};
    std::size_t position = 0;
    std::size_t nextAsked = 0;
    const auto onMember = [&](const Member& member, std::uint64_t comma,
                              TextPiece name, TextPiece value) {
      const std::size_t at = position++;
      const std::size_t section = at < cut ? 0 : (at == cut && named ? 1 : 2);
      if (contiguous) {
        if (!begun[section]) {
          begun[section] = true;
          starts[section] = name.at;
        }
        ends[section] = value.at + value.size;
      } else {
        sections_[section].add(comma, name, value);
      }
      if (!whole) {
        if (nextAsked == asked_.size() || asked_[nextAsked] != at) return;
        ++nextAsked;
      }
      KeptMember out;
      out.nameAt = nameAt;
      out.nameSize = member.nameSize;
      nameAt += member.nameSize;
      out.kind = member.kind;
      out.name = name;
      out.value = value;
      out.object = member.object;
      out.text = member.text();
      kept.members.push_back(out);
    };
    if (!frame.outOfOrder) {
      const MembersOf members{members_, frame.membersStart};
      for (std::size_t i = 0; i < order_.size(); ++i) {
        const Member& member = members[order_[i]];
        onMember(member, i == 0 ? kNoComma : member.textStart - 1,
                 TextPiece::span(member.textStart, member.valueStart()),
                 member.value(endOf(frame, order_[i])));
      }
      done.piece = inOrder(frame);
    } else if (rewritable(frame)) {
      done.piece = rewrite(frame, onMember);
    } else {
      done.piece = sortedNode(frame, onMember);
    }
    kept.node = done.piece;
    TextPiece* const cuts[3] = {&kept.before, &kept.named, &kept.after};
    for (std::size_t section = 0; section < 3; ++section) {
      *cuts[section] = contiguous
                           ? TextPiece::span(starts[section], ends[section])
                           : sections_[section].piece(doc_.text);
    }
    done.object = static_cast<std::int32_t>(doc_.objects.size());
    doc_.objects.push_back(std::move(kept));
  }

  // Members joined by commas, as pieces of the text: adjoining runs are
  // joined into one, so that a section of an object written in one run is
  // one piece however many members it holds.
  struct Section {
    std::vector<TextPiece> parts;

    // Only an object's first member has no comma, and it is the first of
    // its section.
    void add(std::uint64_t comma, TextPiece name, TextPiece value) {
      if (!parts.empty() && comma != kNoComma) {
        join(TextPiece::span(comma, comma + 1));
      }
      join(name);
      join(value);
    }
    void join(TextPiece piece) {
      if (!piece.isNode() && !parts.empty()) {
        TextPiece& last = parts.back();
        if (!last.isNode() && last.at + last.size == piece.at) {
          last.size += piece.size;
          return;
        }
      }
      if (!piece.isNode() && piece.size == 0) return;
      parts.push_back(piece);
    }
    TextPiece piece(CompactText& text) const {
      if (parts.empty()) return TextPiece();
      if (parts.size() == 1 && !parts[0].isNode()) return parts[0];
      return text.addSequence(parts.data(), parts.size());
    }
  };

  const Interest* interest_;
  TextDocument doc_;
  std::vector<Frame> frames_;
  // The members of the open objects, and their decoded names.
  PagedVector<Member> members_;
  std::string names_;
  // The parts of open containers that hold nodes.
  std::vector<TextPiece> parts_;
  LargeVector<std::uint32_t> order_;
  LargeVector<SortKey> keys_;
  LargeVector<SortKey> spareKeys_;  // for sortKeysByPositions
  std::vector<std::size_t> asked_;
  Section sections_[3];
  LargeVector<char> scratch_;
  std::vector<PathStep> path_;
  bool inKey_ = false;       // the text being read is a name
  bool keyDecoded_ = false;  // and is kept apart in names_
  std::uint64_t stringStart_ = 0;
  std::int32_t capture_ = -1;
  Done root_;
  // Last, past the fields used at every byte.
  Shape shapes_[kShapeDepths];
};

}  // namespace

struct TextReader::State {
  explicit State(const Interest* interest) : builder(interest) {}
  Builder builder;
  Tokenizer<Builder> tokenizer{builder};
  std::uint64_t received = 0;
  // A failure of the reading itself (memory), rather than of the text.
  std::optional<std::string> failure;
};

TextReader::TextReader(const Interest* interest)
    : state_(std::make_unique<State>(interest)) {}
TextReader::TextReader(TextReader&&) noexcept = default;
TextReader& TextReader::operator=(TextReader&&) noexcept = default;
TextReader::~TextReader() = default;

void TextReader::reset() {
  state_->tokenizer.reset();
  state_->builder.reset();
  state_->received = 0;
  state_->failure.reset();
}

bool TextReader::write(std::string_view piece) {
  State& state = *state_;
  state.received += piece.size();
  if (state.failure) return false;
  try {
    return state.tokenizer.write(piece);
  } catch (const std::bad_alloc&) {
    state.failure = "out of memory while reading json";
  } catch (const std::exception& exception) {
    state.failure = fmt::format("cannot read json: {}", exception.what());
  }
  return false;
}

Result<TextDocument> TextReader::finish() {
  State& state = *state_;
  if (state.failure) return fail(*state.failure);
  try {
    if (const std::optional<JsonFlaw> flaw = state.tokenizer.finish()) {
      return fail(describe(*flaw, state.tokenizer.head()));
    }
    return state.builder.release();
  } catch (const std::bad_alloc&) {
    return fail("out of memory while reading json");
  } catch (const std::exception& exception) {
    return fail(fmt::format("cannot read json: {}", exception.what()));
  }
}

void TextReader::reuse(TextDocument&& done) {
  state_->builder.reuse(std::move(done));
}

std::uint64_t TextReader::size() const { return state_->received; }

std::size_t TextReader::memory() const {
  return state_->tokenizer.memory() + state_->builder.memory();
}

}  // namespace jsonbatch::json
