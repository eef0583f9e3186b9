// Reads each input with our reader and holds it against two references
// kept here. A plain reader of the whole text, written for clarity and not
// for speed, says where a text stops being JSON, or that it is JSON too
// deep or with a number too large: our failure must be that one, at that
// offset. Boost.JSON's parser says what the value is: ours must be Boost's
// with our rules applied, but where Boost is known to differ from them:
//
// - Boost's double is often not the nearest double: it is off by up to
//   three units in the last place (in about a third of random literals with
//   a fraction or an exponent; never more in 500,000 tried), and so may
//   overflow to infinity next to the largest double. Ours must then be the
//   nearest, glibc's strtod of the literal.
// - Boost stores "-0" as the integer 0, without the sign.
// - Boost gives NaN for a zero with an exponent beyond a double's, such as
//   0e400 (zero times an infinite power of ten); ours is a zero.
// - Boost refuses escaped lone surrogates and exponents beyond an int; we
//   read them.
// - Boost gives infinity for a number too large for a double; we refuse it.
//
// Every value we accept must also come back the same from both writers;
// reading the text as an answer is read must give the compact text of the
// value we read, or the same failure, however the text is cut; and the
// tokenizer must tell the same events, with the same failure, whole, in
// pieces and a byte at a time.

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "batch/response_checks.h"
#include "json/reader.h"
#include "json/text_reader.h"
#include "json/tokenizer.h"
#include "json/writer.h"
#include "json_fuzz_support.h"
#include "support/json_same.h"

namespace {

using namespace jsonbatch;
using fuzz::check;
using fuzz::failCheck;
using json::Value;

std::uint64_t bitsOf(double number) {
  return std::bit_cast<std::uint64_t>(number);
}

// For doubles of the same sign, the distance in units in the last place.
std::uint64_t unitsApart(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : b - a;
}

constexpr std::uint64_t boostWorstUnits = 3;

// A number on which Boost and the nearest double disagree.
struct Discrepancy {
  std::uint64_t boost;
  std::uint64_t nearest;
  auto operator<=>(const Discrepancy&) const = default;
};

// Goes through the text with Boost's own parser to see every number literal
// and what Boost makes of it, which its value no longer tells.
class NumberRecorder {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  std::set<Discrepancy> discrepancies;
  bool sawTooLarge = false;
  // For objects with names that repair makes equal, keyed by the object's
  // names as Boost keeps them: which of those names came last, whose value
  // is then ours. Boost's value cannot tell, as it keeps a repeated name
  // where it first came.
  std::map<std::set<std::string>, std::map<std::string, std::string>> lastOf;
  // The same names in two objects with different last ones.
  bool ambiguous = false;

  bool on_number_part(boost::json::string_view part, boost::json::error_code&) {
    literal_.append(part.data(), part.size());
    return true;
  }
  bool on_int64(std::int64_t number, boost::json::string_view part,
                boost::json::error_code&) {
    finish(part, static_cast<double>(number), true);
    return true;
  }
  bool on_uint64(std::uint64_t number, boost::json::string_view part,
                 boost::json::error_code&) {
    finish(part, static_cast<double>(number), true);
    return true;
  }
  bool on_double(double number, boost::json::string_view part,
                 boost::json::error_code&) {
    finish(part, number, false);
    return true;
  }

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_array_begin(boost::json::error_code&) { return true; }
  bool on_array_end(std::size_t, boost::json::error_code&) { return true; }
  bool on_object_begin(boost::json::error_code&) {
    names_.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, boost::json::error_code&) {
    std::map<std::string, std::string> last;
    std::map<std::string, std::set<std::string>> sources;
    for (const std::string& name : names_.back()) {
      const std::string repaired = fuzz::repairUtf8(name);
      last[repaired] = name;
      sources[repaired].insert(name);
    }
    std::map<std::string, std::string> collided;
    for (const auto& [repaired, names] : sources) {
      if (names.size() > 1) collided[repaired] = last[repaired];
    }
    if (!collided.empty()) {
      const std::set<std::string> key(names_.back().begin(),
                                      names_.back().end());
      const auto [at, added] = lastOf.emplace(key, collided);
      if (!added && at->second != collided) ambiguous = true;
    }
    names_.pop_back();
    return true;
  }
  bool on_string_part(boost::json::string_view, std::size_t,
                      boost::json::error_code&) {
    return true;
  }
  bool on_string(boost::json::string_view, std::size_t,
                 boost::json::error_code&) {
    return true;
  }
  bool on_key_part(boost::json::string_view part, std::size_t,
                   boost::json::error_code&) {
    key_.append(part.data(), part.size());
    return true;
  }
  bool on_key(boost::json::string_view part, std::size_t,
              boost::json::error_code&) {
    key_.append(part.data(), part.size());
    names_.back().push_back(std::move(key_));
    key_.clear();
    return true;
  }
  bool on_bool(bool, boost::json::error_code&) { return true; }
  bool on_null(boost::json::error_code&) { return true; }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) {
    return true;
  }
  bool on_comment(boost::json::string_view, boost::json::error_code&) {
    return true;
  }

 private:
  void finish(boost::json::string_view part, double boost, bool integer) {
    literal_.append(part.data(), part.size());
    const double nearest = std::strtod(literal_.c_str(), nullptr);
    if (std::isinf(nearest)) sawTooLarge = true;
    if (bitsOf(boost) != bitsOf(nearest) && !std::isinf(nearest)) {
      const bool unsignedZero = integer && boost == 0 &&
                                std::signbit(nearest) && !std::signbit(boost);
      const bool fewUnitsOff =
          !integer && std::signbit(boost) == std::signbit(nearest) &&
          unitsApart(bitsOf(boost), bitsOf(nearest)) <= boostWorstUnits;
      const bool zeroTimesInfinity =
          !integer && std::isnan(boost) && nearest == 0;
      if (!unsignedZero && !fewUnitsOff && !zeroTimesInfinity) {
        failCheck("Boost reads " + literal_ +
                  " in a way not known before: " + std::to_string(boost));
      }
      discrepancies.insert({bitsOf(boost), bitsOf(nearest)});
    }
    literal_.clear();
  }

  std::string literal_;
  std::string key_;
  std::vector<std::vector<std::string>> names_;
};

boost::json::parse_options options() {
  boost::json::parse_options result;
  result.max_depth = json::maxJsonDepth;
  result.allow_invalid_utf8 = true;
  return result;
}

NumberRecorder recordNumbers(std::string_view text) {
  boost::json::basic_parser<NumberRecorder> parser(options());
  boost::json::error_code error;
  parser.write_some(false, text.data(), text.size(), error);
  return std::move(parser.handler());
}

using LastNames =
    std::map<std::set<std::string>, std::map<std::string, std::string>>;

// Boost's value with our rules applied: numbers as doubles, strings and
// names repaired, and of names that repair made equal the last one's value.
Value withOurRules(const Value& value, const LastNames& lastOf) {
  switch (value.kind()) {
    case boost::json::kind::int64:
      return static_cast<double>(value.get_int64());
    case boost::json::kind::uint64:
      return static_cast<double>(value.get_uint64());
    case boost::json::kind::string: {
      const auto& text = value.get_string();
      return Value(fuzz::repairUtf8({text.data(), text.size()}));
    }
    case boost::json::kind::array: {
      json::Array result;
      for (const Value& element : value.get_array()) {
        result.push_back(withOurRules(element, lastOf));
      }
      return result;
    }
    case boost::json::kind::object: {
      const json::Object& object = value.get_object();
      std::set<std::string> names;
      for (const auto& member : object) names.insert(std::string(member.key()));
      const auto last = lastOf.find(names);
      json::Object result;
      for (const auto& member : object) {
        const std::string name(member.key());
        const std::string repaired = fuzz::repairUtf8(name);
        if (last != lastOf.end()) {
          const auto winner = last->second.find(repaired);
          if (winner != last->second.end() && winner->second != name) continue;
        }
        result[repaired] = withOurRules(member.value(), lastOf);
      }
      return result;
    }
    default:
      return value;
  }
}

// Ours must equal Boost's value with our rules, except for numbers Boost got
// wrong in a known way: there ours must be the nearest double.
void compareNumbers(const Value& ours, const Value& expected,
                    const std::set<Discrepancy>& discrepancies);

void compare(const Value& ours, const Value& expected,
             const std::set<Discrepancy>& discrepancies) {
  if (expected.is_double() && ours.is_double()) {
    compareNumbers(ours, expected, discrepancies);
    return;
  }
  check(ours.kind() == expected.kind(), "kinds differ from Boost's");
  if (expected.is_array()) {
    const auto& a = ours.get_array();
    const auto& b = expected.get_array();
    check(a.size() == b.size(), "array sizes differ from Boost's");
    for (std::size_t i = 0; i < a.size(); ++i) {
      compare(a[i], b[i], discrepancies);
    }
  } else if (expected.is_object()) {
    const auto& a = ours.get_object();
    const auto& b = expected.get_object();
    check(a.size() == b.size(), "object sizes differ from Boost's");
    for (const auto& member : b) {
      const Value* mine = a.if_contains(member.key());
      check(mine != nullptr, "a name of Boost's is missing");
      compare(*mine, member.value(), discrepancies);
    }
  } else {
    check(test::jsonDifference(ours, expected).empty(),
          "a value differs from Boost's");
  }
}

void compareNumbers(const Value& ours, const Value& expected,
                    const std::set<Discrepancy>& discrepancies) {
  const std::uint64_t mine = bitsOf(ours.get_double());
  const std::uint64_t boost = bitsOf(expected.get_double());
  if (mine == boost) return;
  check(discrepancies.count({boost, mine}) != 0,
        "a number differs from Boost's: " + std::to_string(ours.get_double()) +
            " against " + std::to_string(expected.get_double()));
}

bool hasSurrogateEscape(std::string_view text) {
  for (std::size_t at = text.find("\\u"); at != std::string_view::npos;
       at = text.find("\\u", at + 1)) {
    if (at + 3 < text.size() && (text[at + 2] == 'd' || text[at + 2] == 'D')) {
      const char third = text[at + 3];
      if ((third >= '8' && third <= '9') || (third >= 'a' && third <= 'f') ||
          (third >= 'A' && third <= 'F')) {
        return true;
      }
    }
  }
  return false;
}

void checkRoundTrips(const Value& value) {
  std::string compact;
  check(json::writeCompact(compact, value).has_value(), "compact write fails");
  const Result<Value> fromCompact = json::readJson(compact);
  check(fromCompact.has_value(), "compact text does not read: " + compact);
  check(test::jsonDifference(value, *fromCompact).empty(),
        "compact text reads differently: " + compact);
  std::string again;
  check(json::writeCompact(again, *fromCompact).has_value() && again == compact,
        "compact text is not written the same twice");

  const std::string indented = test::indentedText(compact);
  const Result<Value> fromIndented = json::readJson(indented);
  check(fromIndented.has_value(), "indented text does not read");
  check(test::jsonDifference(value, *fromIndented).empty(),
        "indented text reads differently");
}

// Reading the text as answers are read, straight into compact text, gives
// the compact text of the value the tree reader makes of it, or the same
// failure; and so does reading it in pieces cut where `seed` says.
void checkTextReading(std::string_view text, const Result<Value>& ours,
                      std::uint64_t seed) {
  std::string expected;
  if (!ours) {
    expected = "failure: " + ours.error().text;
  } else {
    check(json::writeCompact(expected, *ours).has_value(),
          "compact write fails");
  }
  const auto outcome = [](Result<json::TextDocument> read) {
    return read ? read->text.text(read->root) : "failure: " + read.error().text;
  };
  json::TextReader reader(&batch::answerInterest());
  reader.reset();
  reader.write(text);
  const std::string whole = outcome(reader.finish());
  if (whole != expected) {
    fuzz::failCheck("read as an answer it is\n" + whole + "\nnot\n" + expected);
  }
  reader.reset();
  std::uint64_t state = seed | 1;
  for (std::size_t at = 0; at < text.size();) {
    state = state * 6364136223846793005U + 1442695040888963407U;
    const std::size_t size =
        std::min<std::size_t>(1 + (state >> 33) % 9, text.size() - at);
    reader.write(text.substr(at, size));
    at += size;
  }
  const std::string pieces = outcome(reader.finish());
  if (pieces != expected) {
    fuzz::failCheck("read in pieces it is\n" + pieces + "\nnot\n" + expected);
  }
}

}  // namespace

// The plain reader: recursive descent over the whole text, the verdict
// only.
class Reference {
 public:
  explicit Reference(std::string_view text) : text_(text) {}

  std::optional<json::JsonFlaw> verdict() {
    space();
    if (!value(0)) return flaw_;
    space();
    if (at_ < text_.size()) {
      return json::JsonFlaw{json::Flaw::textAfterValue, at_};
    }
    if (tooDeepAt_) return json::JsonFlaw{json::Flaw::tooDeep, *tooDeepAt_};
    if (tooLargeAt_) {
      return json::JsonFlaw{json::Flaw::numberTooLarge, *tooLargeAt_};
    }
    return std::nullopt;
  }

 private:
  bool atEnd() const { return at_ >= text_.size(); }
  char next() const { return text_[at_]; }
  // The text stops being JSON here: at its end, it ended too soon.
  bool stop(json::Flaw kind) {
    flaw_ = atEnd() ? json::JsonFlaw{json::Flaw::endOfText, text_.size()}
                    : json::JsonFlaw{kind, at_};
    return false;
  }
  bool expect(char c) {
    if (atEnd() || next() != c) return stop(json::Flaw::syntax);
    ++at_;
    return true;
  }
  void space() {
    while (!atEnd() && (next() == ' ' || next() == '\t' || next() == '\n' ||
                        next() == '\r')) {
      ++at_;
    }
  }
  bool digits() {
    if (atEnd() || next() < '0' || next() > '9') {
      return stop(json::Flaw::syntax);
    }
    while (!atEnd() && next() >= '0' && next() <= '9') ++at_;
    return true;
  }

  bool value(std::size_t depth) {
    if (atEnd()) return stop(json::Flaw::syntax);
    const char c = next();
    if (c == '{' || c == '[') return container(depth + 1);
    if (c == '"') return string();
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    for (const std::string_view word : {"true", "false", "null"}) {
      if (c != word[0]) continue;
      for (const char letter : word) {
        if (!expect(letter)) return false;
      }
      return true;
    }
    return stop(json::Flaw::syntax);
  }

  bool container(std::size_t depth) {
    const bool object = next() == '{';
    if (depth > json::maxJsonDepth && !tooDeepAt_) tooDeepAt_ = at_;
    ++at_;
    space();
    if (!atEnd() && next() == (object ? '}' : ']')) {
      ++at_;
      return true;
    }
    for (;;) {
      if (object) {
        if (atEnd() || next() != '"') return stop(json::Flaw::syntax);
        if (!string()) return false;
        space();
        if (!expect(':')) return false;
        space();
      }
      if (!value(depth)) return false;
      space();
      if (atEnd()) return stop(json::Flaw::syntax);
      if (next() == ',') {
        ++at_;
        space();
        continue;
      }
      return expect(object ? '}' : ']');
    }
  }

  bool string() {
    ++at_;
    for (;;) {
      if (atEnd()) return stop(json::Flaw::syntax);
      const auto c = static_cast<unsigned char>(next());
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return stop(json::Flaw::syntax);
      ++at_;
      if (c != '\\') continue;
      if (atEnd()) return stop(json::Flaw::syntax);
      const char escaped = next();
      if (std::string_view("\"\\/bfnrt").find(escaped) !=
          std::string_view::npos) {
        ++at_;
        continue;
      }
      if (escaped != 'u') return stop(json::Flaw::syntax);
      ++at_;
      for (int i = 0; i < 4; ++i) {
        if (atEnd() || !std::isxdigit(static_cast<unsigned char>(next()))) {
          return stop(json::Flaw::badEscape);
        }
        ++at_;
      }
    }
  }

  bool number() {
    const std::size_t start = at_;
    if (next() == '-') ++at_;
    if (!atEnd() && next() == '0') {
      ++at_;
    } else if (!digits()) {
      return false;
    }
    if (!atEnd() && next() == '.') {
      ++at_;
      if (!digits()) return false;
    }
    if (!atEnd() && (next() == 'e' || next() == 'E')) {
      ++at_;
      if (!atEnd() && (next() == '+' || next() == '-')) ++at_;
      if (!digits()) return false;
    }
    const std::string literal(text_.substr(start, at_ - start));
    if (std::isinf(std::strtod(literal.c_str(), nullptr)) && !tooLargeAt_) {
      tooLargeAt_ = start;
    }
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  json::JsonFlaw flaw_;
  std::optional<std::uint64_t> tooDeepAt_;
  std::optional<std::uint64_t> tooLargeAt_;
};

// Our failure is the reference's, in its words, at its offset.
void checkVerdict(std::string_view text, const Result<Value>& ours,
                  const std::optional<json::JsonFlaw>& expected) {
  if (!expected) {
    if (!ours) failCheck("we refuse what is JSON: " + ours.error().text);
    return;
  }
  const std::string said = json::describe(*expected, text.substr(0, 3));
  if (ours) failCheck("we read what the reference refuses: " + said);
  if (ours.error().text != said) {
    failCheck("we say " + ours.error().text + ", the reference " + said);
  }
}

// Reading a text for a record gives what reading it plainly does, but for
// the integers of the top-level object's members, and says what kind of
// text it refused as the reference does.
void checkRecordReading(std::string_view text, const Result<Value>& ours,
                        const std::optional<json::JsonFlaw>& expected) {
  const Result<Value, json::ReadFailure> record = json::readJsonRecord(text);
  check(record.has_value() == ours.has_value(),
        "reading for a record accepts differently");
  if (record) {
    if (!record->is_object()) {
      check(test::jsonDifference(*record, *ours).empty(),
            "reading for a record reads differently");
      return;
    }
    for (const auto& member : record->get_object()) {
      const Value& plain = ours->at(member.key());
      if (member.value().is_int64()) {
        check(plain.is_double() &&
                  plain.get_double() ==
                      static_cast<double>(member.value().get_int64()),
              "an integer member reads as another number");
      } else {
        check(test::jsonDifference(member.value(), plain).empty(),
              "reading for a record reads a member differently");
      }
    }
    return;
  }
  check(record.error().failure.text == ours.error().text,
        "reading for a record fails differently");
  const bool notJson = expected && json::isNotJson(expected->kind);
  check((record.error().fault == json::ReadFault::notJson) == notJson,
        "reading for a record tells JSON from what is not otherwise: " +
            record.error().failure.text);
}

// Every event the tokenizer tells, as a word, with a string's text once
// whole.
class Events {
 public:
  void beginObject() { words_ += "{ "; }
  void endObject() { words_ += "} "; }
  void beginArray() { words_ += "[ "; }
  void endArray() { words_ += "] "; }
  void beginKey() { text_.clear(); }
  void endKey() { words_ += "k:" + text_ + " "; }
  void beginString() { text_.clear(); }
  void endString() { words_ += "s:" + text_ + " "; }
  void chars(std::string_view run, json::ChunkKind kind) {
    check(!run.empty(), "an empty run");
    if (kind == json::ChunkKind::verbatim) {
      std::string written;
      json::appendString(written, run);
      check(written == "\"" + std::string(run) + "\"",
            "a verbatim run that the writer escapes");
    }
    text_ += run;
  }
  bool number(const json::NumberText& number) {
    const std::string_view literal = number.literal;
    const std::size_t point = literal.find('.');
    const std::size_t exponent = literal.find_first_of("eE");
    check(number.point == (point == std::string_view::npos
                               ? json::NumberText::kNone
                               : point) &&
              number.exponent == (exponent == std::string_view::npos
                                      ? json::NumberText::kNone
                                      : exponent),
          "the parts of a number misplaced");
    words_ += "n:" + std::string(literal) + " ";
    return true;
  }
  void boolean(bool value) { words_ += value ? "true " : "false "; }
  void null() { words_ += "null "; }
  const std::string& words() const { return words_; }

 private:
  std::string words_;
  std::string text_;
};

std::string eventsOf(std::string_view text,
                     const std::vector<std::size_t>& cuts) {
  Events events;
  json::Tokenizer<Events> tokenizer(events);
  tokenizer.reset();
  std::size_t from = 0;
  for (const std::size_t cut : cuts) {
    tokenizer.write(text.substr(from, cut - from));
    from = cut;
  }
  tokenizer.write(text.substr(from));
  const std::optional<json::JsonFlaw> flaw = tokenizer.finish();
  return events.words() + "| " +
         (flaw ? json::describe(*flaw, tokenizer.head()) : "JSON");
}

void checkEvents(std::string_view text, std::uint64_t seed) {
  const std::string whole = eventsOf(text, {});
  check(fuzz::repairUtf8(whole) == whole, "events that are not UTF-8");
  std::vector<std::size_t> cuts;
  std::uint64_t state = seed | 1;
  for (std::size_t at = 0; at < text.size();) {
    state = state * 6364136223846793005U + 1442695040888963407U;
    at += 1 + (state >> 33) % 13;
    if (at < text.size()) cuts.push_back(at);
  }
  if (eventsOf(text, cuts) != whole) {
    failCheck("the events differ in pieces:\n" + eventsOf(text, cuts) +
              "\nnot\n" + whole);
  }
  std::vector<std::size_t> bytes;
  for (std::size_t cut = 1; cut < text.size(); ++cut) bytes.push_back(cut);
  check(eventsOf(text, bytes) == whole,
        "the events differ when given a byte at a time");
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Result<Value> ours = json::readJson(text);
  const std::optional<json::JsonFlaw> expected = Reference(text).verdict();
  checkVerdict(text, ours, expected);
  checkRecordReading(text, ours, expected);
  std::uint64_t seed = size;
  for (std::size_t i = 0; i < size && i < 8; ++i) seed = seed * 131 + data[i];
  checkEvents(text, seed);
  checkTextReading(text, ours, seed);

  boost::json::error_code error;
  const Value theirs = boost::json::parse(
      boost::json::string_view(text.data(), text.size()), error, {}, options());
  if (ours) {
    checkRoundTrips(*ours);
    if (!error) {
      const NumberRecorder numbers = recordNumbers(text);
      // Too rare to be worth telling which object is which.
      if (numbers.ambiguous) return 0;
      compare(*ours, withOurRules(theirs, numbers.lastOf),
              numbers.discrepancies);
    } else {
      namespace je = boost::json;
      const bool surrogate = (error == je::error::illegal_leading_surrogate ||
                              error == je::error::illegal_trailing_surrogate ||
                              error == je::error::expected_hex_digit ||
                              error == je::error::syntax) &&
                             hasSurrogateEscape(text);
      check(surrogate || error == je::error::exponent_overflow,
            "we read what Boost refuses: " + error.message());
    }
  } else {
    check(!ours.error().text.empty(), "a failure without a text");
    if (!error) {
      check(ours.error().text.starts_with("number too large for a double") &&
                recordNumbers(text).sawTooLarge,
            "we refuse what Boost reads: " + ours.error().text);
    }
  }
  return 0;
}
