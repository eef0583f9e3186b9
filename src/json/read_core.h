#pragma once

// What both readers of JSON text share: Boost's parser fed a text in pieces
// so that it reads it exactly as it reads the whole, the texts it refuses
// that we accept rewritten before it sees them, our rules for numbers and
// UTF-8, and the words of a failure. Only json/ includes this.

#include <array>
#include <bit>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/parse_options.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "base/failure.h"
#include "json/byte_scan.h"
#include "json/numbers.h"
#include "json/reader.h"
#include "json/validity.h"

namespace jsonbatch::json {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Makes the bytes of one string valid UTF-8 as they arrive, possibly in
// several parts: a sequence may be cut between two parts, so its first bytes
// wait for the next part. Each byte that is not part of a valid sequence
// becomes one U+FFFD.
class Utf8Repair {
 public:
  // Returns `part` itself when nothing needs repair, so that the common case
  // copies nothing; otherwise a view of an internal buffer, valid until the
  // next call.
  std::string_view take(std::string_view part, bool last);

 private:
  std::string pending_;
  std::string repaired_;
};

boost::json::parse_options parseOptions();

// Boost refuses two kinds of valid text: escaped lone surrogates, and
// exponents too long for its int. Both are rewritten before it sees them,
// keeping every byte's offset: an escaped lone surrogate becomes an escaped
// U+FFFD (pairs stay), and an exponent of more than nine significant digits
// becomes 999999999 padded with zeros, so that the number stays a zero, or
// one too large for a double, as it was. `text` is a run of a text that
// starts inside a string when `inString` is set, and ends where no escape
// or number is cut (see Cutter).
void rewriteRefused(std::string& text, bool inString);

// ---------------------------------------------------------------------------
// Cutting a text into runs that Boost reads as it reads the whole

// Boost reads a literal, an escape and the escape after it at once when the
// text in hand holds them, and byte by byte when it ends inside them, and
// the two ways can fail at different offsets ("[tru" + "x]" fails at the x,
// "[trux]" at the t). So the parser is only ever given runs that end where
// nothing can be cut: after a bracket, comma, colon or white space outside
// strings, or inside a string at least kEscapeReach bytes past its last
// \u escape, or right after an escape of two bytes such as \n, and never
// within kLiteralReach bytes of where a literal may start
// ("n[" fails at the [ when the run ends there, at the n when "n[{x" is in
// hand). What follows the last such place waits for the next piece.
inline constexpr std::uint64_t kEscapeReach = 16;
inline constexpr std::uint64_t kLiteralReach = 5;  // "false", the longest
// Once a string has held an escape, Boost reads the rest of it in windows
// of this many bytes: from its first escape on, each window starting where
// the one before ended, or at the "u" of a \u escape that comes within
// kNearWindowEnd bytes of a window's end (read byte by byte then, and not
// at once). Where a window ends decides where a bad \u escape fails, so a
// run may end in such a string only where a window of the whole text ends.
inline constexpr std::uint64_t kWindow = 4096;
inline constexpr std::uint64_t kNearWindowEnd = 10;

// Where a run may end; kNowhere where none.
inline constexpr std::size_t kNowhere = std::numeric_limits<std::size_t>::max();

// What a byte outside strings means to the cutter.
enum class Outside : unsigned char {
  other,
  quote,
  boundary,
  exponent,
  literal
};
inline constexpr std::array<Outside, 256> kOutside = [] {
  std::array<Outside, 256> table{};
  for (const char c : std::string_view(",:[]{} \t\n\r")) {
    table[static_cast<unsigned char>(c)] = Outside::boundary;
  }
  table['"'] = Outside::quote;
  table['e'] = Outside::exponent;
  table['E'] = Outside::exponent;
  for (const char c : std::string_view("tfn")) {
    table[static_cast<unsigned char>(c)] = Outside::literal;
  }
  return table;
}();

class Cutter {
 public:
  struct Cuts {
    std::size_t first = kNowhere;  // the first place in the piece
    bool firstInString = false;    // whether it lies inside a string
    std::size_t last = kNowhere;   // the last place in the piece
    bool lastInString = false;
  };

  void reset() { *this = Cutter(); }
  // Goes through the next piece, which starts `offset` bytes into the text.
  Cuts scan(std::string_view piece, std::uint64_t offset) {
    Cuts cuts;
    const auto place = [&](std::size_t at, bool inString) {
      if (offset + at < reachEnd_) return;
      if (cuts.first == kNowhere) {
        cuts.first = at;
        cuts.firstInString = inString;
      }
      cuts.last = at;
      cuts.lastInString = inString;
    };
    const char* data = piece.data();
    const std::size_t size = piece.size();
    // Between the first place and the piece's last bytes, where only the
    // last place matters, the bytes outside strings are passed over to the
    // next quote, 'e' or 'E': what else they could change is the reach of a
    // literal, and only the last few bytes before a quote can reach past it.
    const std::size_t tail = size > kTail ? size - kTail : 0;
    std::size_t at = 0;
    while (at < size) {
      if (!inString_ && exponent_ == Exponent::none && cuts.first != kNowhere &&
          at < tail) {
        const std::size_t found = findQuoteOrExponent(data, at, tail);
        for (std::size_t i = found >= at + kLiteralReach - 1
                                 ? found - (kLiteralReach - 1)
                                 : at;
             i < found; ++i) {
          if (kOutside[static_cast<unsigned char>(data[i])] ==
              Outside::literal) {
            reachEnd_ = std::max(reachEnd_, offset + i + kLiteralReach);
          }
        }
        at = found;
        if (at == tail) continue;
      }
      if (inString_) {
        if (escape_ != 0) {
          at = escapeStep(data[at], at);
          continue;
        }
        const std::size_t from = at;
        at = findQuoteOrBackslash(data, at, size);
        // Every place in [from, at] past the reach of the last escape may
        // end a run, but in a string that held an escape only the ends of
        // the whole text's windows.
        const std::uint64_t low =
            std::max<std::uint64_t>(offset + from, reachEnd_);
        std::uint64_t firstPlace = low;
        std::uint64_t lastPlace = offset + at;
        if (escaped_ && low <= lastPlace) {
          firstPlace = windowStart_ +
                       (low - windowStart_ + kWindow - 1) / kWindow * kWindow;
          lastPlace = windowAt(lastPlace);
        }
        if (firstPlace <= lastPlace && firstPlace <= offset + at) {
          if (cuts.first == kNowhere) {
            place(static_cast<std::size_t>(firstPlace - offset), true);
          }
          place(static_cast<std::size_t>(lastPlace - offset), true);
        }
        if (at == size) break;
        if (data[at] == '"') {
          inString_ = false;
          escaped_ = false;
        } else {
          if (escaped_) {
            windowStart_ = windowAt(offset + at);
          } else {
            escaped_ = true;
            windowStart_ = offset + at;
          }
          escape_ = 1;
          lastEscape_ = offset + at;
          reachBefore_ = reachEnd_;
          reachEnd_ = lastEscape_ + kEscapeReach;
        }
        ++at;
        continue;
      }
      const char c = data[at];
      ++at;
      switch (kOutside[static_cast<unsigned char>(c)]) {
        case Outside::quote:
          inString_ = true;
          exponent_ = Exponent::none;
          break;
        case Outside::boundary:
          exponent_ = Exponent::none;
          place(at, false);
          break;
        case Outside::exponent:
          exponentStep(c, offset + at - 1);
          break;
        case Outside::literal:
          reachEnd_ = std::max(reachEnd_, offset + at - 1 + kLiteralReach);
          exponent_ = Exponent::none;
          break;
        case Outside::other:
          // Digits and letters: only an exponent's digits count.
          if (exponent_ != Exponent::none) exponentStep(c, offset + at - 1);
          break;
      }
    }
    return cuts;
  }

  // Whether a run [from, to) (offsets in the text) may hold something to
  // rewrite; never false when it does.
  bool mayRewrite(std::uint64_t from, std::uint64_t to) const {
    return refusedSeen_ && lastRefused_ >= from && firstRefused_ < to;
  }
  // The text before `to` has gone to the parser.
  void fed(std::uint64_t to) {
    if (refusedSeen_ && lastRefused_ < to) refusedSeen_ = false;
    if (refusedSeen_) firstRefused_ = to;
  }

 private:
  enum class Exponent { none, afterE, afterSign, zeros, digits };

  // Bytes at the end of a piece gone through one by one, for its last place.
  static constexpr std::size_t kTail = 64;

  // The first quote, 'e' or 'E' in [at, size), or size.
  static std::size_t findQuoteOrExponent(const char* data, std::size_t at,
                                         std::size_t size) {
    return findFirst(
        data, at, size,
        [](std::uint64_t word) {
          // 'E' and 'e' differ only in the bit that 0x20 sets.
          return bytesEqual(word, '"') |
                 bytesEqual(word | (kByteOnes * 0x20), 'e');
        },
        [](char c) { return c == '"' || c == 'e' || c == 'E'; });
  }

  // One byte of an escape: escape_ counts the bytes after its backslash.
  std::size_t escapeStep(char c, std::size_t at) {
    if (escape_ == 1) {
      escape_ = c == 'u' ? 2 : 0;
      if (c == 'u') {
        const std::uint64_t u = lastEscape_ + 1;
        windowStart_ = windowAt(u);
        if (windowStart_ + kWindow - u <= kNearWindowEnd) windowStart_ = u;
      }
      // Boost reads an escape of two bytes alone, whatever follows: a run
      // may end right after it, so that a string full of them still goes
      // to the parser as it arrives.
      if (isShortEscape(c)) {
        reachEnd_ = std::max(reachBefore_, lastEscape_ + 2);
      }
      return at + 1;
    }
    if (ascii::hexValue(c) < 0) {
      // Not an escape Boost takes; the byte is read again as string text.
      escape_ = 0;
      return at;
    }
    if (escape_ == 2) surrogateLead_ = c == 'd' || c == 'D';
    if (escape_ == 3 && surrogateLead_ &&
        ((c >= '8' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F'))) {
      refused(lastEscape_);
    }
    escape_ = escape_ == 5 ? 0 : escape_ + 1;
    return at + 1;
  }

  void exponentStep(char c, std::uint64_t at) {
    switch (exponent_) {
      case Exponent::none:
        if (c == 'e' || c == 'E') {
          exponent_ = Exponent::afterE;
          exponentStart_ = at;
        }
        return;
      case Exponent::afterE:
        if (c == '+' || c == '-') {
          exponent_ = Exponent::afterSign;
          return;
        }
        [[fallthrough]];
      case Exponent::afterSign:
      case Exponent::zeros:
        if (c == '0') {
          exponent_ = Exponent::zeros;
        } else if (c >= '1' && c <= '9') {
          exponent_ = Exponent::digits;
          digits_ = 1;
        } else {
          exponent_ = Exponent::none;
          exponentStep(c, at);
        }
        return;
      case Exponent::digits:
        if (c >= '0' && c <= '9') {
          if (++digits_ == 10) refused(exponentStart_);
        } else {
          exponent_ = Exponent::none;
          exponentStep(c, at);
        }
        return;
    }
  }

  void refused(std::uint64_t at) {
    if (!refusedSeen_) firstRefused_ = at;
    refusedSeen_ = true;
    lastRefused_ = at;
  }

  static bool isShortEscape(char c) {
    return c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' ||
           c == 'n' || c == 'r' || c == 't';
  }

  // The start of the window of the whole text that `at`, in a string that
  // held an escape, lies in.
  std::uint64_t windowAt(std::uint64_t at) const {
    return windowStart_ + (at - windowStart_) / kWindow * kWindow;
  }

  bool inString_ = false;
  bool escaped_ = false;  // the string has held an escape
  std::uint64_t windowStart_ = 0;
  int escape_ = 0;  // 0 outside escapes; else bytes after the backslash
  bool surrogateLead_ = false;
  // Where the last escape began, in the text, and where its reach or the
  // last literal's ends: no run may end before that, inside a string or out.
  std::uint64_t lastEscape_ = 0;
  std::uint64_t reachEnd_ = 0;
  std::uint64_t reachBefore_ = 0;  // reachEnd_ before the last escape
  Exponent exponent_ = Exponent::none;
  std::uint64_t exponentStart_ = 0;
  int digits_ = 0;
  // The span of the text that may hold something rewriteRefused changes.
  bool refusedSeen_ = false;
  std::uint64_t firstRefused_ = 0;
  std::uint64_t lastRefused_ = 0;
};

// The words of Boost's failure `error` at `offset`; `head` is the text's
// first bytes.
std::string describe(const boost::json::error_code& error, std::uint64_t offset,
                     std::string_view head);

// The parser's error for a flaw the validity check found, which describe
// then names as it names the parser's.
boost::json::error_code errorOf(Flaw flaw);

// Boost's refusals of texts that are JSON, but more than a reader holds.
bool isBeyondLimits(const boost::json::error_code& error);

// What a handler needs of the number literals it is given: the whole
// literal, and where it starts in the text. Texts are cut only where no
// number is (see Cutter), so a number comes in parts only at the very end of
// a text that is cut short; its parts are kept all the same, so that the
// literal is always whole.
class NumberLiterals {
 public:
  void reset() {
    parts_.clear();
    inNumber_ = false;
    tooLargeAt_.reset();
  }
  // The run about to be parsed starts at `data`, `offset` bytes into the
  // text: what turns a pointer into an offset in the text.
  void beginPiece(std::uint64_t offset, const char* data) {
    pieceOffset_ = offset;
    pieceData_ = data;
  }
  void part(std::string_view part) {
    if (!inNumber_) {
      inNumber_ = true;
      start_ = offsetOf(part.data());
      parts_.clear();
    }
    parts_.append(part.data(), part.size());
  }
  // Where the number whose last part is `last` starts; call before whole().
  std::uint64_t start(std::string_view last) const {
    return inNumber_ ? start_ : offsetOf(last.data());
  }
  // The literal: `last` alone, or after the parts that came first. Ends
  // the number.
  std::string_view whole(std::string_view last) {
    if (!inNumber_) return last;
    inNumber_ = false;
    parts_.append(last.data(), last.size());
    return parts_;
  }
  // A number beyond a double starts at `at`: the text fails there, but
  // only once it has proved to be JSON, so that a later syntax error is the
  // one reported.
  void tooLarge(std::uint64_t at) {
    if (!tooLargeAt_) tooLargeAt_ = at;
  }
  std::optional<std::uint64_t> tooLargeAt() const { return tooLargeAt_; }

 private:
  std::uint64_t offsetOf(const char* at) const {
    return pieceOffset_ + static_cast<std::uint64_t>(at - pieceData_);
  }

  std::uint64_t pieceOffset_ = 0;
  const char* pieceData_ = nullptr;
  std::string parts_;
  std::uint64_t start_ = 0;
  bool inNumber_ = false;
  std::optional<std::uint64_t> tooLargeAt_;
};

// What both readers' handlers of Boost's parser do alike: the callbacks
// for the document's ends and for comments, which change nothing; string
// and name parts handed to the reader's stringPart(part, last) and
// keyPart(part, last); the number literals kept whole in `numbers_` (see
// NumberLiterals), and what PieceParser asks of them.
template <class Reader>
class HandlerBase {
 public:
  void beginPiece(std::uint64_t offset, const char* data) {
    numbers_.beginPiece(offset, data);
  }
  std::optional<std::uint64_t> numberTooLargeAt() const {
    return numbers_.tooLargeAt();
  }

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_key_part(boost::json::string_view part, std::size_t,
                   boost::json::error_code&) {
    reader().keyPart(part, false);
    return true;
  }
  bool on_key(boost::json::string_view part, std::size_t,
              boost::json::error_code&) {
    reader().keyPart(part, true);
    return true;
  }
  bool on_string_part(boost::json::string_view part, std::size_t,
                      boost::json::error_code&) {
    reader().stringPart(part, false);
    return true;
  }
  bool on_string(boost::json::string_view part, std::size_t,
                 boost::json::error_code&) {
    reader().stringPart(part, true);
    return true;
  }
  bool on_number_part(boost::json::string_view part, boost::json::error_code&) {
    numbers_.part(part);
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) {
    return true;
  }
  bool on_comment(boost::json::string_view, boost::json::error_code&) {
    return true;
  }

 protected:
  NumberLiterals numbers_;

 private:
  Reader& reader() { return static_cast<Reader&>(*this); }
};

// Feeds Boost's parser, whose handler is a `Handler`, one JSON text that
// arrives in pieces, so that the handler sees what it would see of the whole
// text, and a failure has the same words and offset however the text is cut.
// Only what the parser still needs is kept between pieces: a few bytes
// around a cut, never the text read so far. Where the parser stops at its
// depth limit, the rest of the text goes through a check that needs no
// depth (json/validity.h), so that a text that is not JSON fails as such
// however deep it goes. The handler must have beginPiece(offset, data), told
// where each run it is given starts; numberTooLargeAt(), the offset of a
// number beyond a double if there was one; and levels(), the arrays and
// objects open where the parser has got to.
template <class Handler>
class PieceParser {
 public:
  template <class... Args>
  explicit PieceParser(Args&&... args)
      : parser_(parseOptions(), std::forward<Args>(args)...) {}

  Handler& handler() { return parser_.handler(); }

  // Begins a new text; the handler's own state is its caller's to reset.
  void reset() {
    parser_.reset();
    cutter_.reset();
    held_.clear();
    heldInString_ = false;
    received_ = 0;
    parsed_ = 0;
    head_.clear();
    error_ = {};
    errorAt_ = 0;
    failure_.reset();
    beyond_.reset();
    checking_ = false;
    // One huge run or held string is not kept for the rest of the process.
    constexpr std::size_t kKept = std::size_t{1} << 20;
    if (run_.capacity() > kKept) std::string().swap(run_);
    if (held_.capacity() > kKept) std::string().swap(held_);
  }

  // Takes the next piece; does nothing once the text has failed. Throws
  // what the handler throws, std::bad_alloc included.
  void write(std::string_view piece) {
    if (settled()) return;
    if (head_.size() < 3) head_.append(piece.substr(0, 3 - head_.size()));
    if (beyond_) {
      received_ += piece.size();
      checkBeyond(piece);
      return;
    }
    const Cutter::Cuts cuts = cutter_.scan(piece, received_);
    received_ += piece.size();
    if (cuts.last == kNowhere) {
      held_.append(piece);
      return;
    }
    // What was held, with the piece up to its first place, is one run.
    if (!held_.empty() || cuts.first != 0) {
      run_.assign(held_);
      run_.append(piece.substr(0, cuts.first));
      parse(run_, heldInString_, false);
      if (failed()) {
        checkBeyond(piece.substr(cuts.first));
        return;
      }
    }
    if (cuts.last != cuts.first) {
      parse(piece.substr(cuts.first, cuts.last - cuts.first),
            cuts.firstInString, false);
      if (failed()) {
        checkBeyond(piece.substr(cuts.last));
        return;
      }
    }
    held_.assign(piece.substr(cuts.last));
    heldInString_ = cuts.lastInString;
  }

  // Ends the text: fails with why it is not one whole JSON value. Call
  // once, after the last piece.
  Result<void> finish() {
    if (!failed()) {
      run_.assign(held_);
      parse(run_, heldInString_, true);
    }
    if (beyond_) {
      // Too deep to hold, unless it is not JSON at all.
      if (const std::optional<JsonFlaw> flaw = beyond_->finish()) {
        error_ = errorOf(flaw->kind);
        errorAt_ = flaw->offset;
      }
    }
    if (failure_) return jsonbatch::fail(*failure_);
    if (error_) return jsonbatch::fail(describe(error_, errorAt_, head_));
    if (const std::optional<std::uint64_t> at =
            parser_.handler().numberTooLargeAt()) {
      return jsonbatch::fail("number too large for a double at offset " +
                             std::to_string(*at));
    }
    return {};
  }

  // Ends the text with a failure of the caller's own; later pieces are then
  // ignored.
  void fail(std::string text) {
    if (!failed()) failure_ = std::move(text);
    checking_ = false;
  }
  bool failed() const { return error_ || failure_; }
  // Whether the outcome is known, whatever text follows.
  bool settled() const { return failed() && !checking_; }
  // Boost's failure, if it was one of Boost's.
  const boost::json::error_code& error() const { return error_; }
  // Bytes taken so far.
  std::uint64_t size() const { return received_; }
  // Bytes held between pieces.
  std::size_t memory() const { return held_.capacity() + run_.capacity(); }

 private:
  // Gives the parser the run of text that starts at `parsed_`.
  void parse(std::string_view text, bool inString, bool last) {
    if (cutter_.mayRewrite(parsed_, parsed_ + text.size())) {
      if (text.data() != run_.data()) run_.assign(text);
      rewriteRefused(run_, inString);
      text = run_;
    }
    cutter_.fed(parsed_ + text.size());
    parser_.handler().beginPiece(parsed_, text.data());
    // Boost wants a pointer even for nothing.
    const char* data = text.empty() ? head_.data() : text.data();
    boost::json::error_code code;
    const std::size_t taken =
        parser_.write_some(!last, data, text.size(), code);
    if (code) {
      error_ = code;
      errorAt_ = parsed_ + taken;
      if (code == boost::json::error::too_deep) {
        beyond_.emplace(errorAt_, parser_.handler().levels());
        checking_ = true;
        checkBeyond(text.substr(taken));
      }
    } else if (taken != text.size()) {
      // The parser stops after the value and its white space.
      error_ = boost::json::error::extra_data;
      errorAt_ = parsed_ + taken;
    }
    parsed_ += text.size();
  }

  void checkBeyond(std::string_view rest) {
    if (checking_) checking_ = beyond_->write(rest);
  }

  boost::json::basic_parser<Handler> parser_;
  Cutter cutter_;
  // What follows the last place a run may end, waiting for more text.
  std::string held_;
  bool heldInString_ = false;
  // A run that had to be rewritten, or joined from held bytes and a piece.
  std::string run_;
  std::uint64_t received_ = 0;  // bytes written so far
  std::uint64_t parsed_ = 0;    // of them, given to the parser
  std::string head_;            // the text's first bytes, for describe
  // Set once the text has failed: Boost's error, or one of ours.
  boost::json::error_code error_;
  std::uint64_t errorAt_ = 0;
  std::optional<std::string> failure_;
  // The check of the rest of a text too deep to read, `checking_` while it
  // wants more.
  std::optional<ValidityCheck> beyond_;
  bool checking_ = false;
};

}  // namespace jsonbatch::json
