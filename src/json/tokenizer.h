#pragma once

// The one tokenizer of every JSON text the program reads: a state machine
// that takes a text in pieces cut anywhere and keeps its whole state
// between them, so that a text cut anywhere gives its handler the same
// events, and fails the same way at the same offset, as the whole text.
//
// It is ours rather than a library's because that is what the program
// needs of a reader: no parser packaged for our systems keeps its state
// between pieces byte for byte, and a failure's offset in theirs moves
// with where a piece ends. Here a text that is not JSON fails at the
// offset of its first byte that no JSON text has there: the length of its
// longest start that some JSON text shares. A text that ends too soon
// fails at its end.
//
// What the handler is told of strings is already read by our rules:
// escapes decoded, an escaped lone surrogate and every byte that is not
// part of a valid UTF-8 sequence each made one U+FFFD. Numbers come as
// their whole literal, which the handler reads (json/numbers.h). Nesting
// is bounded (maxJsonDepth) but never recursed into: past the bound the
// handler hears nothing more, and the rest of the text is still checked,
// so that a text too deep that is not JSON fails as any text that is not
// JSON does. All the tokenizer keeps of the levels open is a bit each.
//
// A Handler has these members, each called as the text gets there:
//   void beginObject(); void endObject(); void beginArray(); void endArray();
//   void beginKey(); void endKey(); void beginString(); void endString();
//   void chars(std::string_view text, ChunkKind run);  // of the key or string
//   bool number(const NumberText& number);  // false: beyond a double
//   void boolean(bool value); void null();
// A view it is given lives only for the call.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/numbers.h"
#include "json/reader.h"
#include "json/text_rules.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define JSONBATCH_JSON_SSE2 1
#endif

// The rare ways through a text are kept out of the common ones, so that
// the compiler inlines what every token takes.
#if defined(__GNUC__)
#define JSONBATCH_JSON_RARE __attribute__((noinline, cold))
#else
#define JSONBATCH_JSON_RARE __declspec(noinline)
#endif

namespace jsonbatch::json {

enum class Container : unsigned char { array, object };

// The arrays and objects open at a place in a text, the innermost on top.
class OpenLevels {
 public:
  void push(Container kind);
  // Closes the innermost; one must be open.
  void pop() { --size_; }
  // The innermost; one must be open.
  Container top() const {
    const std::uint64_t level = size_ - 1;
    return (bits_[level / 64] >> (level % 64) & 1) != 0 ? Container::object
                                                        : Container::array;
  }
  bool empty() const { return size_ == 0; }
  std::uint64_t size() const { return size_; }
  void clear();
  std::size_t memory() const { return bits_.capacity() * sizeof(bits_[0]); }

 private:
  std::vector<std::uint64_t> bits_;  // bit i: level i is an object
  std::uint64_t size_ = 0;
};

enum class Flaw : unsigned char {
  // The text is not JSON:
  syntax,          // a byte that cannot stand where it is
  endOfText,       // the text ends before its value does
  textAfterValue,  // more than white space follows the value
  badEscape,       // a \u escape without four hexadecimal digits
  // The text is JSON, but more than a reader holds:
  tooDeep,         // nesting deeper than maxJsonDepth, at the bracket
  numberTooLarge,  // a number beyond the largest double, at its start
};

constexpr bool isNotJson(Flaw flaw) { return flaw <= Flaw::badEscape; }

struct JsonFlaw {
  Flaw kind = Flaw::syntax;
  std::uint64_t offset = 0;  // in bytes, from the text's first
  bool operator==(const JsonFlaw&) const = default;
};

// The flaw as a failure text says it: "syntax error at offset 12". `head`
// is the text's first bytes, so that a text that fails at its first byte
// for starting with a byte-order mark is told so.
std::string describe(const JsonFlaw& flaw, std::string_view head);

// How a run of a string's text may be written back as JSON text.
enum class ChunkKind : unsigned char {
  // Bytes as they stand in the text, every one of which the writer writes
  // as it is (json/text_rules.h): printable ASCII but for the quote, the
  // backslash and the markup characters, and valid UTF-8 but for the two
  // line terminators the writer escapes.
  verbatim,
  // Anything else: decoded escapes, U+FFFD for what was repaired, bytes
  // the writer escapes, or a sequence cut between two pieces.
  decoded,
};

template <class Handler>
class Tokenizer {
 public:
  // `handler` must outlive the tokenizer; `maxDepth` levels at most are
  // told of (reader.h).
  explicit Tokenizer(Handler& handler, std::uint64_t maxDepth = maxJsonDepth)
      : handler_(handler), maxDepth_(maxDepth) {}

  // Begins a new text.
  void reset();
  // Takes the next piece. False once the text has failed, which no later
  // piece changes; they may then be left out.
  bool write(std::string_view piece);
  // Ends the text: its flaw, the first of those that are not JSON, else
  // too deep, else a number too large; none when it is one JSON value the
  // handler was told all of. Call once, after the last piece.
  std::optional<JsonFlaw> finish();

  // Bytes taken since the last reset.
  std::uint64_t size() const { return offset_; }
  // The text's first bytes, for describe.
  std::string_view head() const { return {head_, headSize_}; }
  // Bytes held between pieces.
  std::size_t memory() const { return levels_.memory() + literal_.capacity(); }

 private:
  enum class State : unsigned char {
    value,        // a value starts here, after any white space
    arrayStart,   // after [: a value or ]
    objectStart,  // after {: a name or }
    name,         // after a comma in an object
    colon,        // after a name
    afterValue,   // inside a container: a comma or its closing bracket
    afterText,    // after the top-level value: white space only
    string,       // in a string or name
    escape,       // after a backslash
    hex,          // in the digits of a \u escape
    utf8,         // in a UTF-8 sequence cut where the last piece ended
    word,         // in true, false or null
    minus,
    zero,
    integer,
    fractionStart,
    fraction,
    exponentStart,
    exponentSign,
    exponent,
    failed,
  };

  // Stops reading: the text fails with `kind` at the byte at `at`.
  JSONBATCH_JSON_RARE void fail(Flaw kind, const char* at) {
    flaw_ = {kind, offsetOf(at)};
    state_ = State::failed;
  }
  std::uint64_t offsetOf(const char* at) const {
    return offset_ + static_cast<std::uint64_t>(at - piece_);
  }
  bool told() const { return !silent_; }

  void take(const char* p, const char* end);
  const char* startValue(const char* p, const char* end);
  const char* afterValue(const char* p);
  const char* string(const char* p, const char* end);
  const char* escape(const char* p, const char* end);
  const char* hexDigits(const char* p, const char* end);
  JSONBATCH_JSON_RARE const char* cutSequence(const char* p, const char* end);
  JSONBATCH_JSON_RARE const char* word(const char* p, const char* end);
  const char* number(const char* p, const char* end);
  void open(Container kind, const char* at);
  void close(Container kind);
  void endValue() {
    state_ = levels_.empty() ? State::afterText : State::afterValue;
  }
  void endNumber(const char* end);

  // A string's text, in runs.
  void verbatim(const char* from, const char* to);
  void decodedByte(char byte) {
    if (highSurrogate_ != 0) loneSurrogate();
    *decodedRoom(1) = byte;
    ++decodedSize_;
  }
  void decodedBytes(const char* bytes, std::size_t count) {
    if (highSurrogate_ != 0) loneSurrogate();
    addDecoded(bytes, count);
  }
  void codeUnit(unsigned unit);
  JSONBATCH_JSON_RARE void loneSurrogate();
  void flushDecoded() {
    if (decodedSize_ == 0) return;
    if (told()) handler_.chars({decoded_, decodedSize_}, ChunkKind::decoded);
    decodedSize_ = 0;
  }
  void endString();

  Handler& handler_;
  const std::uint64_t maxDepth_;
  State state_ = State::value;
  OpenLevels levels_;
  std::uint64_t offset_ = 0;     // of the piece being taken, then of the next
  const char* piece_ = nullptr;  // its first byte
  char head_[3] = {};
  std::size_t headSize_ = 0;
  // Once a level past maxDepth_ opens, the handler hears nothing more.
  bool silent_ = false;
  std::optional<std::uint64_t> tooDeepAt_;
  std::optional<std::uint64_t> tooLargeAt_;
  JsonFlaw flaw_;
  bool inKey_ = false;
  // Decoded text of the string being read, handed on in runs of at most
  // as many bytes as it holds.
  static constexpr std::size_t kDecodedRoom = 4096;
  char* decodedRoom(std::size_t count) {
    if (kDecodedRoom - decodedSize_ < count) flushDecoded();
    return decoded_ + decodedSize_;
  }
  void addDecoded(const char* bytes, std::size_t count) {
    std::memcpy(decodedRoom(count), bytes, count);
    decodedSize_ += count;
  }
  char decoded_[kDecodedRoom];
  std::size_t decodedSize_ = 0;
  // A high surrogate escaped last, waiting for its low half.
  unsigned highSurrogate_ = 0;
  // A \u escape: its digits so far and their value.
  unsigned hexDigits_ = 0;
  unsigned unit_ = 0;
  // A UTF-8 sequence cut between pieces: its bytes, how many it needs, and
  // the range of the next one.
  char sequence_[4] = {};
  unsigned sequenceHas_ = 0;
  unsigned sequenceNeeds_ = 0;
  unsigned char nextLow_ = 0x80;
  unsigned char nextHigh_ = 0xBF;
  // true, false or null, and how many of its letters have come.
  std::string_view word_;
  std::size_t wordHas_ = 0;
  // A number: where it starts, in the text and in this piece, and what
  // came of it in earlier pieces.
  std::uint64_t numberAt_ = 0;
  const char* numberFrom_ = nullptr;
  std::size_t pointAt_ = NumberText::kNone;  // from its start
  std::size_t exponentAt_ = NumberText::kNone;
  std::string literal_;
};

// ---------------------------------------------------------------------------
// Bytes

namespace tokens {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// What a byte in a string body is to the tokenizer: most are plain.
enum class InString : unsigned char {
  plain,      // as it is, and written as it is
  quote,      // ends the string
  backslash,  // starts an escape
  control,    // may not stand in a string
  markup,     // as it is, but written escaped
  high,       // a UTF-8 lead or continuation byte
};

inline constexpr auto kInString = [] {
  struct Table {
    InString kind[256];
  } table{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    InString kind = InString::plain;
    if (byte < 0x20) kind = InString::control;
    if (byte >= 0x80) kind = InString::high;
    if (byte == '"') kind = InString::quote;
    if (byte == '\\') kind = InString::backslash;
    if (byte == '<' || byte == '>' || byte == '&') kind = InString::markup;
    table.kind[byte] = kind;
  }
  return table;
}();

inline bool isSpace(char c) {
  constexpr std::uint64_t kSpaces =
      std::uint64_t{1} << ' ' | std::uint64_t{1} << '\n' |
      std::uint64_t{1} << '\r' | std::uint64_t{1} << '\t';
  const auto byte = static_cast<unsigned char>(c);
  return byte <= ' ' && (kSpaces >> byte & 1) != 0;
}

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The first byte in [p, end) that is not a digit, or end: eight bytes at a
// time, for the long literals of measurements.
inline const char* skipDigits(const char* p, const char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kZeros = 0x3030303030303030U;
    constexpr std::uint64_t kPastNine = 0x7676767676767676U;
    constexpr std::uint64_t kHighs = 0x8080808080808080U;
    while (end - p >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, p, sizeof word);
      // A byte below '0' borrows, and one above '9' carries, only into the
      // bytes above it: the lowest flag is exact.
      const std::uint64_t digit = word - kZeros;
      const std::uint64_t other = (digit | (digit + kPastNine)) & kHighs;
      if (other != 0) return p + std::countr_zero(other) / 8;
      p += 8;
    }
  }
  while (p != end && isDigit(*p)) ++p;
  return p;
}

inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const char lower = static_cast<char>(c | 0x20);
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return -1;
}

// The first byte in [p, end) that is not plain in a string, or end. The
// next few bytes are looked at one by one: most strings are short, and so
// is the text between the stops of a string crowded with them; past them,
// sixteen at a time.
inline const char* findStringStop(const char* p, const char* end) {
  const char* const near = end - p > 8 ? p + 8 : end;
  while (p != near &&
         kInString.kind[static_cast<unsigned char>(*p)] == InString::plain) {
    ++p;
  }
  if (p != near || p == end) return p;
#if defined(JSONBATCH_JSON_SSE2)
  const __m128i below = _mm_set1_epi8(0x20);  // signed: also 0x80 and up
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i ampersand = _mm_set1_epi8('&');
  while (end - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i stops = _mm_or_si128(
        _mm_or_si128(_mm_cmplt_epi8(bytes, below),
                     _mm_or_si128(_mm_cmpeq_epi8(bytes, quote),
                                  _mm_cmpeq_epi8(bytes, backslash))),
        _mm_or_si128(_mm_cmpeq_epi8(bytes, less),
                     _mm_or_si128(_mm_cmpeq_epi8(bytes, greater),
                                  _mm_cmpeq_epi8(bytes, ampersand))));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  while (p != end &&
         kInString.kind[static_cast<unsigned char>(*p)] == InString::plain) {
    ++p;
  }
  return p;
}

// Whether the sequence of 3 bytes at p is U+2028 or U+2029, which the writer
// escapes.
inline bool isLineTerminator(const unsigned char* p) {
  return p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
}

}  // namespace tokens

// ---------------------------------------------------------------------------
// The machine

template <class Handler>
void Tokenizer<Handler>::reset() {
  state_ = State::value;
  levels_.clear();
  offset_ = 0;
  headSize_ = 0;
  silent_ = false;
  tooDeepAt_.reset();
  tooLargeAt_.reset();
  flaw_ = {};
  inKey_ = false;
  decodedSize_ = 0;
  highSurrogate_ = 0;
  literal_.clear();
  // One huge literal or run is not kept for the rest of the process.
  constexpr std::size_t kKept = std::size_t{1} << 16;
  if (literal_.capacity() > kKept) std::string().swap(literal_);
}

template <class Handler>
bool Tokenizer<Handler>::write(std::string_view piece) {
  for (std::size_t i = 0; headSize_ < sizeof head_ && i < piece.size(); ++i) {
    head_[headSize_++] = piece[i];
  }
  if (state_ == State::failed) return false;
  const char* const begin = piece.data();
  const char* const end = begin + piece.size();
  piece_ = begin;
  numberFrom_ = begin;
  take(begin, end);
  switch (state_) {
    case State::minus:
    case State::zero:
    case State::integer:
    case State::fractionStart:
    case State::fraction:
    case State::exponentStart:
    case State::exponentSign:
    case State::exponent:
      // A number goes on in the next piece: what came of it is kept.
      literal_.append(numberFrom_, end);
      break;
    default:
      break;
  }
  offset_ += piece.size();
  return state_ != State::failed;
}

template <class Handler>
std::optional<JsonFlaw> Tokenizer<Handler>::finish() {
  piece_ = nullptr;
  switch (state_) {
    case State::zero:
    case State::integer:
    case State::fraction:
    case State::exponent:
      // A number may end the text.
      numberFrom_ = nullptr;
      endNumber(nullptr);
      break;
    default:
      break;
  }
  if (state_ == State::failed) return flaw_;
  if (state_ != State::afterText) return JsonFlaw{Flaw::endOfText, offset_};
  if (tooDeepAt_) return JsonFlaw{Flaw::tooDeep, *tooDeepAt_};
  if (tooLargeAt_) return JsonFlaw{Flaw::numberTooLarge, *tooLargeAt_};
  return std::nullopt;
}

template <class Handler>
void Tokenizer<Handler>::take(const char* p, const char* const end) {
  while (p != end) {
    switch (state_) {
      case State::colon:
        while (tokens::isSpace(*p)) {
          if (++p == end) return;
        }
        if (*p != ':') {
          fail(Flaw::syntax, p);
          return;
        }
        state_ = State::value;
        // The value most often follows at once.
        if (++p == end) return;
        [[fallthrough]];
      case State::value:
        while (tokens::isSpace(*p)) {
          if (++p == end) return;
        }
        p = startValue(p, end);
        break;
      case State::arrayStart:
        while (tokens::isSpace(*p)) {
          if (++p == end) return;
        }
        if (*p == ']') {
          close(Container::array);
          ++p;
          break;
        }
        p = startValue(p, end);
        break;
      case State::objectStart:
      case State::name:
        while (tokens::isSpace(*p)) {
          if (++p == end) return;
        }
        if (*p == '"') {
          ++p;
          inKey_ = true;
          if (told()) handler_.beginKey();
          state_ = State::string;
          p = string(p, end);
          break;
        }
        if (*p == '}' && state_ == State::objectStart) {
          close(Container::object);
          ++p;
          break;
        }
        fail(Flaw::syntax, p);
        return;
      case State::afterValue:
        while (tokens::isSpace(*p)) {
          if (++p == end) return;
        }
        p = afterValue(p);
        break;
      case State::afterText:
        while (tokens::isSpace(*p)) {
          if (++p == end) return;
        }
        fail(Flaw::textAfterValue, p);
        return;
      case State::string:
        p = string(p, end);
        break;
      case State::escape:
        p = escape(p, end);
        break;
      case State::hex:
        p = hexDigits(p, end);
        break;
      case State::utf8:
        p = cutSequence(p, end);
        break;
      case State::word:
        p = word(p, end);
        break;
      case State::minus:
      case State::zero:
      case State::integer:
      case State::fractionStart:
      case State::fraction:
      case State::exponentStart:
      case State::exponentSign:
      case State::exponent:
        p = number(p, end);
        break;
      case State::failed:
        return;
    }
  }
}

template <class Handler>
const char* Tokenizer<Handler>::startValue(const char* p, const char* end) {
  switch (*p) {
    case '"':
      inKey_ = false;
      if (told()) handler_.beginString();
      state_ = State::string;
      return string(p + 1, end);
    case '{':
      open(Container::object, p);
      state_ = State::objectStart;
      return p + 1;
    case '[':
      open(Container::array, p);
      state_ = State::arrayStart;
      return p + 1;
    case 't':
      word_ = "true";
      break;
    case 'f':
      word_ = "false";
      break;
    case 'n':
      word_ = "null";
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      numberAt_ = offsetOf(p);
      numberFrom_ = p;
      pointAt_ = NumberText::kNone;
      exponentAt_ = NumberText::kNone;
      literal_.clear();
      state_ = *p == '-'   ? State::minus
               : *p == '0' ? State::zero
                           : State::integer;
      return number(p + 1, end);
    default:
      fail(Flaw::syntax, p);
      return end;
  }
  // The word whole in the piece, as it most often is, is compared at once.
  if (static_cast<std::size_t>(end - p) >= word_.size() &&
      std::memcmp(p, word_.data(), word_.size()) == 0) {
    if (told()) {
      if (word_.size() == 4 && word_[0] == 'n') {
        handler_.null();
      } else {
        handler_.boolean(word_[0] == 't');
      }
    }
    endValue();
    return p + word_.size();
  }
  wordHas_ = 1;
  state_ = State::word;
  return word(p + 1, end);
}

template <class Handler>
const char* Tokenizer<Handler>::word(const char* p, const char* end) {
  while (p != end) {
    if (*p != word_[wordHas_]) {
      fail(Flaw::syntax, p);
      return end;
    }
    ++p;
    if (++wordHas_ == word_.size()) {
      if (told()) {
        if (word_[0] == 'n') {
          handler_.null();
        } else {
          handler_.boolean(word_[0] == 't');
        }
      }
      endValue();
      return p;
    }
  }
  return p;
}

template <class Handler>
const char* Tokenizer<Handler>::afterValue(const char* p) {
  const Container top = levels_.top();
  if (*p == ',') {
    state_ = top == Container::object ? State::name : State::value;
    return p + 1;
  }
  if (*p == (top == Container::object ? '}' : ']')) {
    close(top);
    return p + 1;
  }
  fail(Flaw::syntax, p);
  return p;
}

template <class Handler>
void Tokenizer<Handler>::open(Container kind, const char* at) {
  levels_.push(kind);
  if (levels_.size() > maxDepth_ && !silent_) {
    silent_ = true;
    tooDeepAt_ = offsetOf(at);
  }
  if (!told()) return;
  if (kind == Container::object) {
    handler_.beginObject();
  } else {
    handler_.beginArray();
  }
}

template <class Handler>
void Tokenizer<Handler>::close(Container kind) {
  levels_.pop();
  if (told()) {
    if (kind == Container::object) {
      handler_.endObject();
    } else {
      handler_.endArray();
    }
  }
  endValue();
}

// ---------------------------------------------------------------------------
// Strings

template <class Handler>
void Tokenizer<Handler>::verbatim(const char* from, const char* to) {
  if (from == to) return;
  if (highSurrogate_ != 0) loneSurrogate();
  // A short run between decoded bytes goes with them: fewer, longer runs
  // for a string crowded with escapes.
  constexpr std::ptrdiff_t kShortSpan = 32;
  if (decodedSize_ != 0) {
    if (to - from < kShortSpan) {
      addDecoded(from, static_cast<std::size_t>(to - from));
      return;
    }
    flushDecoded();
  }
  if (told()) {
    handler_.chars(std::string_view(from, static_cast<std::size_t>(to - from)),
                   ChunkKind::verbatim);
  }
}

template <class Handler>
void Tokenizer<Handler>::loneSurrogate() {
  highSurrogate_ = 0;
  addDecoded(tokens::kReplacement.data(), tokens::kReplacement.size());
}

template <class Handler>
void Tokenizer<Handler>::endString() {
  if (highSurrogate_ != 0) loneSurrogate();
  flushDecoded();
  if (inKey_) {
    if (told()) handler_.endKey();
    state_ = State::colon;
  } else {
    if (told()) handler_.endString();
    endValue();
  }
}

template <class Handler>
const char* Tokenizer<Handler>::string(const char* p, const char* end) {
  const char* run = p;
  for (;;) {
    p = tokens::findStringStop(p, end);
    if (p == end) {
      verbatim(run, end);
      return end;
    }
    const auto byte = static_cast<unsigned char>(*p);
    switch (tokens::kInString.kind[byte]) {
      case tokens::InString::high: {
        const auto* bytes = reinterpret_cast<const unsigned char*>(p);
        const auto* const last = reinterpret_cast<const unsigned char*>(end);
        std::size_t length = utf8Sequence(bytes, last);
        // Text in a script of its own is a run of such sequences: each is
        // checked after the one before, without a scan between them.
        while (length >= 2 && length <= 4 &&
               !(length == 3 && tokens::isLineTerminator(bytes))) {
          bytes += length;
          if (bytes == last || *bytes < 0x80) break;
          length = utf8Sequence(bytes, last);
        }
        p = reinterpret_cast<const char*>(bytes);
        if (p == end || *bytes < 0x80) continue;
        verbatim(run, p);
        if (length == kUtf8Cut) {
          // The rest of it comes with the next piece.
          sequenceHas_ = static_cast<unsigned>(end - p);
          std::memcpy(sequence_, p, sequenceHas_);
          const unsigned lead = *bytes;
          sequenceNeeds_ = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
          nextLow_ = 0x80;
          nextHigh_ = 0xBF;
          if (sequenceHas_ == 1) {
            if (lead == 0xE0) nextLow_ = 0xA0;
            if (lead == 0xED) nextHigh_ = 0x9F;
            if (lead == 0xF0) nextLow_ = 0x90;
            if (lead == 0xF4) nextHigh_ = 0x8F;
          }
          state_ = State::utf8;
          return end;
        }
        if (length == 3) {
          decodedBytes(p, 3);
          p += 3;
        } else {
          decodedBytes(tokens::kReplacement.data(),
                       tokens::kReplacement.size());
          ++p;
        }
        break;
      }
      case tokens::InString::quote:
        verbatim(run, p);
        endString();
        return p + 1;
      case tokens::InString::backslash:
        verbatim(run, p);
        state_ = State::escape;
        p = escape(p + 1, end);
        if (state_ != State::string) return p;
        break;
      case tokens::InString::control:
        fail(Flaw::syntax, p);
        return end;
      default:  // markup
        verbatim(run, p);
        decodedByte(*p);
        ++p;
        break;
    }
    run = p;
  }
}

template <class Handler>
const char* Tokenizer<Handler>::escape(const char* p, const char* end) {
  if (p == end) return p;
  char decoded = 0;
  switch (*p) {
    case '"':
    case '\\':
    case '/':
      decoded = *p;
      break;
    case 'b':
      decoded = '\b';
      break;
    case 'f':
      decoded = '\f';
      break;
    case 'n':
      decoded = '\n';
      break;
    case 'r':
      decoded = '\r';
      break;
    case 't':
      decoded = '\t';
      break;
    case 'u':
      hexDigits_ = 0;
      unit_ = 0;
      state_ = State::hex;
      return hexDigits(p + 1, end);
    default:
      fail(Flaw::syntax, p);
      return end;
  }
  decodedByte(decoded);
  state_ = State::string;
  return p + 1;
}

template <class Handler>
const char* Tokenizer<Handler>::hexDigits(const char* p, const char* end) {
  while (p != end) {
    const int digit = tokens::hexValue(*p);
    if (digit < 0) {
      fail(Flaw::badEscape, p);
      return end;
    }
    ++p;
    unit_ = unit_ * 16 + static_cast<unsigned>(digit);
    if (++hexDigits_ == 4) {
      codeUnit(unit_);
      state_ = State::string;
      return p;
    }
  }
  return p;
}

template <class Handler>
void Tokenizer<Handler>::codeUnit(unsigned unit) {
  const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
  if (highSurrogate_ != 0) {
    if (low) {
      const unsigned point =
          0x10000 + ((highSurrogate_ - 0xD800) << 10) + (unit - 0xDC00);
      highSurrogate_ = 0;
      const char bytes[4] = {static_cast<char>(0xF0 | (point >> 18)),
                             static_cast<char>(0x80 | ((point >> 12) & 0x3F)),
                             static_cast<char>(0x80 | ((point >> 6) & 0x3F)),
                             static_cast<char>(0x80 | (point & 0x3F))};
      addDecoded(bytes, 4);
      return;
    }
    loneSurrogate();
  }
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    highSurrogate_ = unit;
  } else if (low) {
    addDecoded(tokens::kReplacement.data(), tokens::kReplacement.size());
  } else if (unit < 0x80) {
    const char byte = static_cast<char>(unit);
    addDecoded(&byte, 1);
  } else if (unit < 0x800) {
    const char bytes[2] = {static_cast<char>(0xC0 | (unit >> 6)),
                           static_cast<char>(0x80 | (unit & 0x3F))};
    addDecoded(bytes, 2);
  } else {
    const char bytes[3] = {static_cast<char>(0xE0 | (unit >> 12)),
                           static_cast<char>(0x80 | ((unit >> 6) & 0x3F)),
                           static_cast<char>(0x80 | (unit & 0x3F))};
    addDecoded(bytes, 3);
  }
}

template <class Handler>
const char* Tokenizer<Handler>::cutSequence(const char* p, const char* end) {
  while (p != end) {
    const auto next = static_cast<unsigned char>(*p);
    if (next < nextLow_ || next > nextHigh_) {
      // Not the sequence it began as: each of its bytes is one U+FFFD, and
      // this byte is read again as the string's.
      for (unsigned i = 0; i < sequenceHas_; ++i) {
        decodedBytes(tokens::kReplacement.data(), tokens::kReplacement.size());
      }
      state_ = State::string;
      return p;
    }
    sequence_[sequenceHas_++] = *p++;
    nextLow_ = 0x80;
    nextHigh_ = 0xBF;
    if (sequenceHas_ == sequenceNeeds_) {
      decodedBytes(sequence_, sequenceHas_);
      state_ = State::string;
      return p;
    }
  }
  return p;
}

// ---------------------------------------------------------------------------
// Numbers

template <class Handler>
const char* Tokenizer<Handler>::number(const char* p, const char* end) {
  while (p != end) {
    const char c = *p;
    switch (state_) {
      case State::minus:
        if (!tokens::isDigit(c)) {
          fail(Flaw::syntax, p);
          return end;
        }
        state_ = c == '0' ? State::zero : State::integer;
        ++p;
        break;
      case State::integer:
        p = tokens::skipDigits(p, end);
        if (p == end) return p;
        [[fallthrough]];
      case State::zero:
        if (*p == '.') {
          pointAt_ = static_cast<std::size_t>(offsetOf(p) - numberAt_);
          state_ = State::fractionStart;
          ++p;
        } else if ((*p | 0x20) == 'e') {
          exponentAt_ = static_cast<std::size_t>(offsetOf(p) - numberAt_);
          state_ = State::exponentStart;
          ++p;
        } else {
          endNumber(p);
          return p;
        }
        break;
      case State::fractionStart:
        if (!tokens::isDigit(c)) {
          fail(Flaw::syntax, p);
          return end;
        }
        state_ = State::fraction;
        ++p;
        break;
      case State::fraction:
        p = tokens::skipDigits(p, end);
        if (p == end) return p;
        if ((*p | 0x20) == 'e') {
          exponentAt_ = static_cast<std::size_t>(offsetOf(p) - numberAt_);
          state_ = State::exponentStart;
          ++p;
          break;
        }
        endNumber(p);
        return p;
      case State::exponentStart:
        if (c == '+' || c == '-') {
          state_ = State::exponentSign;
          ++p;
          break;
        }
        [[fallthrough]];
      case State::exponentSign:
        if (!tokens::isDigit(c)) {
          fail(Flaw::syntax, p);
          return end;
        }
        state_ = State::exponent;
        ++p;
        break;
      case State::exponent:
        p = tokens::skipDigits(p, end);
        if (p == end) return p;
        endNumber(p);
        return p;
      default:
        return p;
    }
  }
  return p;
}

// The number ends before `end` in this piece, or with the text (nullptr).
template <class Handler>
void Tokenizer<Handler>::endNumber(const char* end) {
  std::string_view literal;
  if (literal_.empty()) {
    literal = std::string_view(numberFrom_,
                               static_cast<std::size_t>(end - numberFrom_));
  } else {
    if (end != nullptr) literal_.append(numberFrom_, end);
    literal = literal_;
  }
  if (told() && !handler_.number({literal, pointAt_, exponentAt_}) &&
      !tooLargeAt_) {
    tooLargeAt_ = numberAt_;
  }
  literal_.clear();
  endValue();
}

}  // namespace jsonbatch::json
