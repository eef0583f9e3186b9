// Reads every text under data/json_conformance: y_ texts must be read, and
// read back the same from both writers' output; n_ texts must be refused
// with the words that name their first flaw and where it is; i_ texts, whose
// sizes the rules leave open, must read as the values they spell.

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/text_reader.h"
#include "json/writer.h"
#include "support/json_same.h"
#include "support/json_text.h"
#include "support/text_files.h"

namespace jsonbatch::json {
namespace {

namespace fs = std::filesystem;

const fs::path& conformanceFolder() {
  // A function-local static is built on the first call, so the path is ready however early test
  // registration asks for it. JSONBATCH_TEST_DATA_DIR has to come from the build as a path to the
  // test data folder.
  static const fs::path folder =
      fs::path(JSONBATCH_TEST_DATA_DIR) / "json_conformance";
  return folder;
}

// Takes every entry of the folder whatever its extension, so a stray file placed there becomes a
// test case too and is judged by its name.
std::vector<fs::path> textsIn(const char* kind) {
  std::vector<fs::path> texts;
  const fs::path folder = conformanceFolder() / kind;
  std::error_code error;
  // With the error code given, a folder that cannot be opened yields an empty range instead of
  // throwing. The code is not looked at here; an empty list is caught by HasTextsOfEveryKind.
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    texts.push_back(entry.path());
  }
  // Directory iteration has no set order, so sorting keeps the order of the test cases the same
  // from one machine to the next.
  std::sort(texts.begin(), texts.end());
  return texts;
}

// File names are already identifiers apart from their extension.
std::string testName(const testing::TestParamInfo<fs::path>& info) {
  // n_empty_text.json becomes n_empty_text. GoogleTest accepts only letters, digits and
  // underscores here and wants each name once per suite; the y_, n_ and i_ prefixes keep names
  // from different folders apart in AnyText.
  return info.param.stem().string();
}

// The ASSERT macros return from this helper alone, not from the test that called it, so callers do
// well to call it last, as they do now.
void expectWritersRoundTrip(const Value& value) {
  for (const bool indented : {false, true}) {
    std::string text;
    const Result<void> written = writeCompact(text, value);
    ASSERT_TRUE(written.has_value()) << written.error().text;
    // The second pass lays the compact text out anew before it is read back, so a flaw in the
    // indenting shows up as a changed value or as a text that no longer reads.
    if (indented) text = test::indentedText(text);
    const Result<Value> reread = readJson(text);
    ASSERT_TRUE(reread.has_value()) << reread.error().text;
    // An empty string means no difference; otherwise the failure prints the difference that was
    // found.
    EXPECT_EQ(test::jsonDifference(value, *reread), "")
        << (indented ? "indented" : "compact");
  }
}

// The same for `text` read as answers are read, in the pieces that `cuts`
// make: the compact text it comes to, or its failure.
std::string readInPieces(std::string_view text,
                         const std::vector<std::size_t>& cuts) {
  // The cuts must rise and stay within the text: a cut beyond the end makes the next substr throw,
  // and one below its predecessor makes the piece's length wrap round to a huge count. For five
  // bytes and cuts 1 and 3 the pieces are [0,1), [1,3) and [3,5). A cut at 0 or at the end gives
  // an empty piece, which must change nothing.
  TextReader reader;
  reader.reset();
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    reader.write(text.substr(from, cut - from));
    from = cut;
  }
  // The rest after the last cut. With no cuts at all this is the whole text in one piece.
  reader.write(text.substr(from));
  // Nothing is checked after the single writes: a flaw met in an early piece has to be kept by the
  // reader and come out here, even though later pieces were still written.
  Result<TextDocument> read = reader.finish();
  // The prefix has to match what test::readOutcome puts before a failure, since the two strings
  // are compared as they are.
  if (!read) return "failure: " + read.error().text;
  return read->text.text(read->root);
}

// A body arrives cut wherever the network cut it; what it reads as must not
// depend on that: not the text it comes to, which is the compact text of the
// value the whole text reads as, and not a failure's text and offset.
void expectSameHoweverCut(const std::string& text) {
  // The reference comes from readJson, not from TextReader, so each comparison below checks two
  // things at once: that the cuts do not matter, and that the two readers agree on text, failure
  // words and offset.
  const std::string whole = test::readOutcome(readJson(text));
  // Every cut in two for a short text, a sample of them for a long one.
  const std::size_t step = text.size() <= 3000 ? 1 : text.size() / 300;
  // Both ends count as cuts when the step reaches them, which tries an empty first or last piece.
  // An empty text still gets one round, with the cut at 0.
  for (std::size_t cut = 0; cut <= text.size(); cut += step) {
    // Stops at the first cut that differs, as one flaw would often fail at hundreds of cuts.
    ASSERT_EQ(readInPieces(text, {cut}), whole) << "cut at " << cut;
  }
  std::vector<std::size_t> bytes;
  // Cuts after every byte but the last: 1 and 2 for three bytes. Above 20000 bytes the list stays
  // empty, and the check below then reads the text through TextReader in one piece.
  for (std::size_t cut = 1; cut < text.size() && text.size() <= 20000; ++cut) {
    bytes.push_back(cut);
  }
  ASSERT_EQ(readInPieces(text, bytes), whole) << "byte by byte";
  std::vector<std::size_t> irregular;
  // The body adds the current gap to the cut before the header works out the next gap. Gaps run 1,
  // 8, 11, 9 and so on, giving cuts at 3, 4, 12, 23 and 32. The remainder plus one lies between 1
  // and 23, so the loop always moves forward, and 22 different gaps pass before they repeat.
  for (std::size_t cut = 3, gap = 1; cut < text.size();
       gap = gap * 7 % 23 + 1) {
    irregular.push_back(cut);
    cut += gap;
  }
  ASSERT_EQ(readInPieces(text, irregular), whole) << "irregular pieces";
}

// The fixtures hold nothing of their own. They are separate types so that each can be instantiated
// with the texts of one folder and run only the test meant for that kind.
class Accepted : public testing::TestWithParam<fs::path> {};
class Refused : public testing::TestWithParam<fs::path> {};
class LeftOpen : public testing::TestWithParam<fs::path> {};

TEST_P(Accepted, ReadsAndRoundTrips) {
  // The folder decides which test a text gets and the prefix says what is expected of it; this
  // catches a text filed in the wrong folder.
  ASSERT_TRUE(GetParam().filename().string().starts_with("y_"));
  const Result<Value> value = readJson(test::readFile(GetParam()));
  ASSERT_TRUE(value.has_value()) << value.error().text;
  expectWritersRoundTrip(*value);
}

// The words are expected from both readJson and readJsonRecord; the fault is reported by
// readJsonRecord alone.
struct Refusal {
  ReadFault fault;
  const char* failure;
};

constexpr ReadFault kNotJson = ReadFault::notJson;
constexpr ReadFault kCannotHold = ReadFault::cannotHold;

// How each n_ text is refused: whether a record's decoder takes it for
// text that is not JSON or for JSON beyond what a value holds, and the
// words, which name the first flaw and its byte offset.
const std::map<std::string, Refusal>& refusals() {
  // Keyed by file name without extension. A name entered twice would go unnoticed, since a map
  // built from a list keeps the first entry. Text that is not JSON outranks a limit passed earlier
  // on: 10001 closed arrays fail at offset 10000, the bracket that opens level 10001, while 10001
  // unclosed ones are reported as ending at offset 10001 and as not JSON, although the limit was
  // passed one byte before.
  static const std::map<std::string, Refusal> table = {
      {"n_array_closed_by_brace", {kNotJson, "syntax error at offset 1"}},
      {"n_array_colon_separator", {kNotJson, "syntax error at offset 2"}},
      {"n_array_double_comma", {kNotJson, "syntax error at offset 3"}},
      {"n_array_extra_close",
       {kNotJson, "unexpected text after the value at offset 2"}},
      {"n_array_leading_comma", {kNotJson, "syntax error at offset 1"}},
      {"n_array_missing_comma", {kNotJson, "syntax error at offset 3"}},
      {"n_array_only_comma", {kNotJson, "syntax error at offset 1"}},
      {"n_array_trailing_comma", {kNotJson, "syntax error at offset 3"}},
      {"n_array_unclosed", {kNotJson, "unexpected end of text at offset 2"}},
      {"n_array_unclosed_after_comma",
       {kNotJson, "unexpected end of text at offset 3"}},
      {"n_array_unopened",
       {kNotJson, "unexpected text after the value at offset 1"}},
      {"n_comment_block_inside_array", {kNotJson, "syntax error at offset 3"}},
      {"n_comment_line_before_value", {kNotJson, "syntax error at offset 0"}},
      {"n_empty_text", {kNotJson, "unexpected end of text at offset 0"}},
      {"n_encoding_utf16be", {kNotJson, "syntax error at offset 0"}},
      {"n_encoding_utf16be_with_byte_order_mark",
       {kNotJson, "syntax error at offset 0"}},
      {"n_encoding_utf16le", {kNotJson, "syntax error at offset 1"}},
      {"n_encoding_utf16le_number",
       {kNotJson, "unexpected text after the value at offset 1"}},
      {"n_encoding_utf16le_with_byte_order_mark",
       {kNotJson, "syntax error at offset 0"}},
      {"n_encoding_utf32be", {kNotJson, "syntax error at offset 0"}},
      {"n_encoding_utf32le", {kNotJson, "syntax error at offset 1"}},
      {"n_encoding_utf32le_with_byte_order_mark",
       {kNotJson, "syntax error at offset 0"}},
      {"n_encoding_utf8_byte_order_mark",
       {kNotJson, "unexpected byte-order mark at offset 0"}},
      {"n_encoding_utf8_byte_order_mark_only",
       {kNotJson, "unexpected byte-order mark at offset 0"}},
      {"n_literal_capitalised_true", {kNotJson, "syntax error at offset 1"}},
      {"n_literal_none", {kNotJson, "syntax error at offset 1"}},
      {"n_literal_truncated_false", {kNotJson, "syntax error at offset 5"}},
      {"n_literal_truncated_null",
       {kNotJson, "unexpected end of text at offset 3"}},
      {"n_literal_truncated_true", {kNotJson, "syntax error at offset 4"}},
      {"n_literal_undefined", {kNotJson, "syntax error at offset 1"}},
      {"n_literal_uppercase_null", {kNotJson, "syntax error at offset 1"}},
      {"n_literal_with_extra_letter", {kNotJson, "syntax error at offset 5"}},
      {"n_nesting_100000_unclosed",
       {kNotJson, "unexpected end of text at offset 100000"}},
      {"n_nesting_10001_arrays",
       {kCannotHold, "nesting deeper than 10000 levels at offset 10000"}},
      {"n_nesting_10001_objects",
       {kCannotHold, "nesting deeper than 10000 levels at offset 50000"}},
      {"n_nesting_10001_unclosed",
       {kNotJson, "unexpected end of text at offset 10001"}},
      {"n_nesting_unclosed_objects_in_arrays",
       {kNotJson, "unexpected end of text at offset 250000"}},
      {"n_number_comma_as_point", {kNotJson, "syntax error at offset 3"}},
      {"n_number_double_minus", {kNotJson, "syntax error at offset 2"}},
      {"n_number_double_zero", {kNotJson, "syntax error at offset 2"}},
      {"n_number_exponent_only", {kNotJson, "syntax error at offset 1"}},
      {"n_number_exponent_sign_without_digits",
       {kNotJson, "syntax error at offset 4"}},
      {"n_number_exponent_without_digits",
       {kNotJson, "syntax error at offset 3"}},
      {"n_number_fractional_exponent", {kNotJson, "syntax error at offset 4"}},
      {"n_number_fullwidth_digit", {kNotJson, "syntax error at offset 1"}},
      {"n_number_hex", {kNotJson, "syntax error at offset 2"}},
      {"n_number_infinity", {kNotJson, "syntax error at offset 1"}},
      {"n_number_leading_plus", {kNotJson, "syntax error at offset 1"}},
      {"n_number_leading_zero", {kNotJson, "syntax error at offset 2"}},
      {"n_number_minus_only", {kNotJson, "syntax error at offset 2"}},
      {"n_number_minus_then_letter", {kNotJson, "syntax error at offset 2"}},
      {"n_number_minus_then_space", {kNotJson, "syntax error at offset 2"}},
      {"n_number_nan", {kNotJson, "syntax error at offset 1"}},
      {"n_number_negative_infinity", {kNotJson, "syntax error at offset 2"}},
      {"n_number_negative_leading_zero",
       {kNotJson, "syntax error at offset 3"}},
      {"n_number_negative_point_without_integer",
       {kNotJson, "syntax error at offset 2"}},
      {"n_number_point_before_exponent",
       {kNotJson, "syntax error at offset 3"}},
      {"n_number_point_without_fraction",
       {kNotJson, "syntax error at offset 3"}},
      {"n_number_point_without_integer",
       {kNotJson, "syntax error at offset 1"}},
      {"n_number_too_large",
       {kCannotHold, "number too large for a double at offset 1"}},
      {"n_number_too_large_after_leading_zeros",
       {kCannotHold, "number too large for a double at offset 1"}},
      {"n_number_too_large_exponent_beyond_int32",
       {kCannotHold, "number too large for a double at offset 1"}},
      {"n_number_too_large_integer_with_400_digits",
       {kCannotHold, "number too large for a double at offset 1"}},
      {"n_number_too_large_just_above_max_double",
       {kCannotHold, "number too large for a double at offset 1"}},
      {"n_number_too_large_negative",
       {kCannotHold, "number too large for a double at offset 1"}},
      {"n_number_trailing_letter", {kNotJson, "syntax error at offset 2"}},
      {"n_number_two_exponents", {kNotJson, "syntax error at offset 4"}},
      {"n_number_two_points", {kNotJson, "syntax error at offset 4"}},
      {"n_object_array_name", {kNotJson, "syntax error at offset 1"}},
      {"n_object_closed_by_bracket", {kNotJson, "syntax error at offset 6"}},
      {"n_object_comma_instead_of_colon",
       {kNotJson, "syntax error at offset 4"}},
      {"n_object_double_colon", {kNotJson, "syntax error at offset 5"}},
      {"n_object_equals_for_colon", {kNotJson, "syntax error at offset 4"}},
      {"n_object_leading_comma", {kNotJson, "syntax error at offset 1"}},
      {"n_object_missing_colon", {kNotJson, "syntax error at offset 5"}},
      {"n_object_missing_comma", {kNotJson, "syntax error at offset 7"}},
      {"n_object_missing_value", {kNotJson, "syntax error at offset 5"}},
      {"n_object_name_only", {kNotJson, "syntax error at offset 4"}},
      {"n_object_null_name", {kNotJson, "syntax error at offset 1"}},
      {"n_object_number_name", {kNotJson, "syntax error at offset 1"}},
      {"n_object_object_name", {kNotJson, "syntax error at offset 1"}},
      {"n_object_single_quoted_name", {kNotJson, "syntax error at offset 1"}},
      {"n_object_trailing_comma", {kNotJson, "syntax error at offset 7"}},
      {"n_object_true_name", {kNotJson, "syntax error at offset 1"}},
      {"n_object_unclosed", {kNotJson, "unexpected end of text at offset 6"}},
      {"n_object_unclosed_after_comma",
       {kNotJson, "unexpected end of text at offset 7"}},
      {"n_object_unquoted_name", {kNotJson, "syntax error at offset 1"}},
      {"n_only_white_space", {kNotJson, "unexpected end of text at offset 4"}},
      {"n_string_escape_apostrophe", {kNotJson, "syntax error at offset 3"}},
      {"n_string_escape_backslash_at_end",
       {kNotJson, "unexpected end of text at offset 3"}},
      {"n_string_escape_digit_zero", {kNotJson, "syntax error at offset 3"}},
      {"n_string_escape_lone_surrogate_then_bad_escape",
       {kNotJson, "syntax error at offset 9"}},
      {"n_string_escape_lone_surrogate_then_raw_control",
       {kNotJson, "syntax error at offset 8"}},
      {"n_string_escape_lone_surrogate_unterminated",
       {kNotJson, "unexpected end of text at offset 8"}},
      {"n_string_escape_raw_control_after_backslash",
       {kNotJson, "syntax error at offset 3"}},
      {"n_string_escape_raw_utf8_after_backslash",
       {kNotJson, "syntax error at offset 3"}},
      {"n_string_escape_surrogate_then_bad_hex",
       {kNotJson, "invalid \\u escape at offset 10"}},
      {"n_string_escape_unicode_at_end",
       {kNotJson, "unexpected end of text at offset 6"}},
      {"n_string_escape_unicode_braces",
       {kNotJson, "invalid \\u escape at offset 4"}},
      {"n_string_escape_unicode_non_hex",
       {kNotJson, "invalid \\u escape at offset 6"}},
      {"n_string_escape_unicode_three_digits",
       {kNotJson, "invalid \\u escape at offset 7"}},
      {"n_string_escape_unknown_letter",
       {kNotJson, "syntax error at offset 3"}},
      {"n_string_escape_uppercase_u", {kNotJson, "syntax error at offset 3"}},
      {"n_string_raw_control_00", {kNotJson, "syntax error at offset 3"}},
      {"n_string_raw_control_01", {kNotJson, "syntax error at offset 3"}},
      {"n_string_raw_control_09", {kNotJson, "syntax error at offset 3"}},
      {"n_string_raw_control_0a", {kNotJson, "syntax error at offset 3"}},
      {"n_string_raw_control_0d", {kNotJson, "syntax error at offset 3"}},
      {"n_string_raw_control_1f", {kNotJson, "syntax error at offset 3"}},
      {"n_string_single_quotes", {kNotJson, "syntax error at offset 1"}},
      {"n_string_unescaped_quote", {kNotJson, "syntax error at offset 4"}},
      {"n_string_unquoted", {kNotJson, "syntax error at offset 1"}},
      {"n_string_unterminated",
       {kNotJson, "unexpected end of text at offset 6"}},
      {"n_string_unterminated_at_end",
       {kNotJson, "unexpected end of text at offset 4"}},
      {"n_trailing_closing_bracket",
       {kNotJson, "unexpected text after the value at offset 2"}},
      {"n_trailing_comma",
       {kNotJson, "unexpected text after the value at offset 2"}},
      {"n_trailing_garbage_letter",
       {kNotJson, "unexpected text after the value at offset 2"}},
      {"n_trailing_line_comment",
       {kNotJson, "unexpected text after the value at offset 3"}},
      {"n_trailing_nul",
       {kNotJson, "unexpected text after the value at offset 2"}},
      {"n_trailing_second_object",
       {kNotJson, "unexpected text after the value at offset 2"}},
      {"n_trailing_second_value",
       {kNotJson, "unexpected text after the value at offset 2"}},
      {"n_white_space_form_feed", {kNotJson, "syntax error at offset 1"}},
      {"n_white_space_form_feed_at_end",
       {kNotJson, "unexpected text after the value at offset 1"}},
      {"n_white_space_ideographic_space",
       {kNotJson, "syntax error at offset 1"}},
      {"n_white_space_line_separator", {kNotJson, "syntax error at offset 1"}},
      {"n_white_space_no_break_space", {kNotJson, "syntax error at offset 1"}},
      {"n_white_space_nul", {kNotJson, "syntax error at offset 1"}},
      {"n_white_space_vertical_tab", {kNotJson, "syntax error at offset 1"}},
  };
  return table;
}

// The byte offset that a failure's words end with.
std::uint64_t offsetNamedIn(std::string_view failure) {
  constexpr std::string_view kAt = " at offset ";
  // Searches from the end, because the offset is the last thing the words give. In "syntax error
  // at offset 12" the match is at 12, the phrase is 11 long, and the digits start at 23.
  const std::size_t at = failure.rfind(kAt);
  if (at == std::string_view::npos) return UINT64_MAX;
  const std::string_view digits = failure.substr(at + kAt.size());
  // from_chars leaves its target untouched when it finds no digits or a number too large, so
  // UINT64_MAX then remains. No real text has a flaw at that offset, so the comparison fails
  // instead of passing by chance.
  std::uint64_t offset = UINT64_MAX;
  std::from_chars(digits.data(), digits.data() + digits.size(), offset);
  return offset;
}

TEST_P(Refused, FailsWithItsFirstFlawAndWhereItIs) {
  const std::string name = GetParam().stem().string();
  ASSERT_TRUE(name.starts_with("n_"));
  const auto expected = refusals().find(name);
  // Has to stop the test here, as the next line dereferences the iterator. A new n_ text therefore
  // needs its row in refusals before it can pass.
  ASSERT_NE(expected, refusals().end()) << "no refusal written down for it";
  const Refusal& refusal = expected->second;
  const std::string text = test::readFile(GetParam());

  const Result<Value> value = readJson(text);
  // An ASSERT, since the error may be asked for only when there is no value.
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().text, refusal.failure);
  // The same text through the other entry point, which must give the same words and, beyond them,
  // a fault and an offset as fields.
  const Result<Value, ReadFailure> record = readJsonRecord(text);
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error().failure.text, refusal.failure);
  EXPECT_EQ(record.error().fault, refusal.fault);
  // The offset field is compared with the one in the words only for text that is not JSON. For
  // kCannotHold the offset is checked in the words alone, so this test says nothing about the
  // field.
  if (refusal.fault == kNotJson) {
    EXPECT_EQ(record.error().offset, offsetNamedIn(refusal.failure));
  }
}

// What each i_ text reads as. Every one of them is held whole: the reader
// sets no bound of its own on a text's size, nor on an array's, an
// object's, a string's or a number literal's.
const std::map<std::string, std::function<Value()>>& leftOpenValues() {
  // Holds functions rather than values, so a large value is built only when its own text is
  // tested; EveryOutcomeWrittenDownHasItsText goes through the names without building any.
  static const std::map<std::string, std::function<Value()>> table = {
      {"i_size_array_of_20000_elements",
       [] { return Value(Array(20000, Value(0.0))); }},
      // 0.111... with 20000 digits, whose nearest double is that of 1/9.
      {"i_size_number_with_20000_digits",
       [] { return Value(Array{Value(1.0 / 9.0)}); }},
      {"i_size_object_of_5000_members",
       [] {
         Object members;
         for (int i = 0; i < 5000; ++i) {
           // Member "17" holds 17.0: each name is the index in decimal, and each value the same
           // number as a double.
           members[std::to_string(i)] = static_cast<double>(i);
         }
         return Value(std::move(members));
       }},
      {"i_size_string_of_64_kib",
       [] { return Value(Array{Value(String(64 * 1024, 'x'))}); }},
  };
  return table;
}

TEST_P(LeftOpen, ReadsAsTheValueItSpells) {
  const std::string name = GetParam().stem().string();
  ASSERT_TRUE(name.starts_with("i_"));
  const auto expected = leftOpenValues().find(name);
  // Guards the call through the iterator below, and makes a new i_ text fail until its value is
  // written down.
  ASSERT_NE(expected, leftOpenValues().end()) << "no value written down for it";
  const Result<Value> value = readJson(test::readFile(GetParam()));
  ASSERT_TRUE(value.has_value()) << value.error().text;
  // Compared before the round trip, which alone would not notice a value misread the same way both
  // times.
  EXPECT_EQ(test::jsonDifference(*value, expected->second()), "");
  expectWritersRoundTrip(*value);
}

// A fixture of its own because it takes texts of all three kinds: refused texts matter here as
// well, since their words and offsets must not move with the cuts.
class AnyText : public testing::TestWithParam<fs::path> {};

TEST_P(AnyText, ReadsTheSameInPiecesAsWhole) {
  expectSameHoweverCut(test::readFile(GetParam()));
}

std::vector<fs::path> allTexts() {
  std::vector<fs::path> texts;
  for (const char* kind : {"y", "n", "i"}) {
    // The vector returned by textsIn lives until the inner loop ends, so its paths can be moved
    // out rather than copied.
    for (fs::path& path : textsIn(kind)) texts.push_back(std::move(path));
  }
  return texts;
}

// The last argument names each case after its file, so a single text can be picked with a test
// filter. ValuesIn copies the paths, so the temporary vector need not outlive the call.
INSTANTIATE_TEST_SUITE_P(JsonConformance, AnyText,
                         testing::ValuesIn(allTexts()), testName);

// The folder letter given here has to agree with the prefix that the fixture's test asserts: y for
// Accepted, n for Refused, i for LeftOpen.
INSTANTIATE_TEST_SUITE_P(JsonConformance, Accepted,
                         testing::ValuesIn(textsIn("y")), testName);
INSTANTIATE_TEST_SUITE_P(JsonConformance, Refused,
                         testing::ValuesIn(textsIn("n")), testName);
INSTANTIATE_TEST_SUITE_P(JsonConformance, LeftOpen,
                         testing::ValuesIn(textsIn("i")), testName);

// A missing or misplaced folder would otherwise pass with no tests at all.
TEST(JsonConformance, HasTextsOfEveryKind) {
  // Lower bounds rather than exact counts, so texts can be added without touching this test, while
  // an emptied or badly thinned folder still fails.
  EXPECT_GE(textsIn("y").size(), 100U);
  EXPECT_GE(textsIn("n").size(), 100U);
  EXPECT_GE(textsIn("i").size(), 1U);
}

// A text renamed or removed would leave its outcome written down but never
// checked.
TEST(JsonConformance, EveryOutcomeWrittenDownHasItsText) {
  // The other direction from Refused, which fails for a text without a row; this fails for a row
  // without a text. Only the name is used: n_empty_text must exist as n/n_empty_text.json. The
  // extension is fixed here though textsIn accepts any, so a text saved under another one would
  // run and still fail this check.
  for (const auto& [name, refusal] : refusals()) {
    EXPECT_TRUE(fs::exists(conformanceFolder() / "n" / (name + ".json")))
        << name;
  }
  // The functions in the table are not called, so this costs one file lookup per name.
  for (const auto& [name, value] : leftOpenValues()) {
    EXPECT_TRUE(fs::exists(conformanceFolder() / "i" / (name + ".json")))
        << name;
  }
}

}  // namespace
}  // namespace jsonbatch::json
