// Reading answers straight into their compact text: the text must be what
// the writer writes for the value the tree reader makes of the same text,
// whatever the text's shape, and no byte may be copied again at every level
// of a deep answer.

#include "json/text_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "support/json_text.h"

namespace jsonbatch::json {
namespace {

// The compact text of the value the tree reader reads, or its failure.
std::string expectedText(std::string_view text) {
  const Result<Value> value = readJson(text);
  if (!value) return "failure: " + value.error().text;
  std::string compact;
  EXPECT_TRUE(writeCompact(compact, *value));
  return compact;
}

std::string read(std::string_view text, std::size_t piece = 0) {
  TextReader reader;
  reader.reset();
  if (piece == 0) piece = text.size() + 1;
  for (std::size_t at = 0; at < text.size(); at += piece) {
    reader.write(text.substr(at, piece));
  }
  Result<TextDocument> document = reader.finish();
  if (!document) return "failure: " + document.error().text;
  return document->text.text(document->root);
}

// Objects out of order, small ones and large ones, with long members and
// short, repeated names, nodes inside lists and lists inside nodes, deep.
TEST(TextReader, PutsObjectsInOrderWhateverTheirSizeAndDepth) {
  const std::string longText(3000, 'l');
  std::string manyMembers = "{";
  for (int i = 999; i >= 0; --i) {
    manyMembers += "\"k" + std::to_string(i * 7919 % 1000) + "\": [" +
                   std::to_string(i) + "],";
  }
  manyMembers += R"("k0": "again"})";
  std::string mixed = "{";
  for (std::size_t i = 0; i < 60; ++i) {
    mixed += "\"m" + std::to_string(59 - i) + "\": " +
             (i % 3 == 0 ? "\"" + std::string(i * 40, 'x') + "\"" : "1") + ",";
  }
  mixed += R"("m7": {"z": 1, "a": ")" + longText + R"("}})";
  // More names than are sorted by insertion, alike in their first eight or
  // sixteen bytes, or differing only by NUL bytes or length past them;
  // repeated ones too, out of order.
  const char* const alike[] = {"abcdefghijklmnopq",
                               "abcdefghijklmnop",
                               R"(abcdefghijklmnop\u0000)",
                               "abcdefghijklmnoo",
                               "abcdefghijklmnoq",
                               "abcdefghijklmnop",
                               "abcdefgh",
                               R"(abcdefgh\u0000)",
                               "abcdefghi",
                               "a",
                               R"(a\u0000)",
                               R"(a\u0000\u0000)",
                               "",
                               "zz",
                               "\u00e9",
                               "abcdefghijklmnopa",
                               "abcdefgh",
                               "abcdefghijklmnopqrstuvwxyz1",
                               "abcdefghijklmnopqrstuvwxyz0",
                               "a"};
  std::string alikeNames = "{";
  for (std::size_t i = 0; i < std::size(alike); ++i) {
    alikeNames += std::string(i == 0 ? "" : ",") + "\"" + alike[i] +
                  "\": " + std::to_string(i);
  }
  alikeNames += "}";
  // As many again, and more than are sorted by comparing two names at a
  // time: they are put in order a byte at a time, and names alike in all
  // of their first sixteen bytes by comparing them.
  std::string manyAlike = "{";
  const char* const tails[] = {"", "a", R"(\u0000)", "zz", "a"};
  for (std::size_t i = 0; i < 600; ++i) {
    manyAlike += std::string(i == 0 ? "" : ",") + "\"" +
                 alike[(i * 7) % std::size(alike)] +
                 tails[(i / std::size(alike)) % std::size(tails)] +
                 "\": " + std::to_string(i);
  }
  manyAlike += "}";
  // Enough members that names lie across the blocks the text is kept in,
  // some escaped, some repeated.
  std::string acrossBlocks = "{";
  for (std::size_t i = 0; i < 30000; ++i) {
    const std::size_t number = i * 7919 % 27000;
    acrossBlocks += std::string(i == 0 ? "" : ",") + "\"name " +
                    std::to_string(number) + std::string(number % 23, '-') +
                    (number % 101 == 0 ? "<&>" : "") +
                    "\": " + std::to_string(i);
  }
  acrossBlocks += "}";
  // Numbered names, as large objects mostly have, some repeated: alike
  // but for a few bytes and their length (some of the short ones differing
  // only by a NUL byte after them), or in all their first sixteen.
  std::string numbered[2];
  for (std::size_t kind = 0; kind < 2; ++kind) {
    numbered[kind] = "{";
    for (std::size_t i = 0; i < 3000; ++i) {
      numbered[kind] += std::string(i == 0 ? "" : ",") + "\"" +
                        (kind == 0 ? "k" : "a name longer than sixteen ") +
                        std::to_string(i * 7919 % 2500) +
                        (kind == 0 && i % 3 == 0 ? R"(\u0000)" : "") +
                        "\": " + std::to_string(i);
    }
    numbered[kind] += "}";
  }
  const std::string texts[] = {
      R"({"b": 1, "a": 2, "b": 3, "a": {"d": 1, "c": 2}})",
      manyMembers,
      mixed,
      // A long member first, then short ones after it.
      R"({"z": ")" + longText + R"(", "b": [1, 2], "a": null})",
      // Long values in a list, each an object out of order.
      "[" + test::repeated(5, R"({"z": 1, "a": ")" + longText + R"("},)") +
          "{}]",
      // Out of order at every level, a long string at the bottom.
      test::repeated(400, R"({"z": 0, "a": [)") + "\"" + longText + "\"" +
          test::repeated(400, "]}"),
      test::repeated(300, R"({"z": {"y": 1, "x": 2}, "a": )") + "7" +
          test::repeated(300, "}"),
      // In order, with nodes below.
      R"({"a": {"z": ")" + longText + R"(", "b": 1}, "b": [{"y": ")" +
          longText + R"(", "a": 2}], "c": 3})",
      // Names that escape, and ones that differ only after many bytes.
      R"({"<": 1, "&": 2, "\"": 3, "\u0001": 4, "é": 5, "e": 6, "E": 7})",
      R"({")" + longText + R"(b": 1, ")" + longText + R"(a": 2})",
      alikeNames,
      manyAlike,
      acrossBlocks,
      numbered[0],
      numbered[1],
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    const std::string expected = expectedText(text);
    ASSERT_FALSE(expected.starts_with("failure"));
    EXPECT_EQ(read(text), expected);
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      EXPECT_EQ(read(text, piece), expected) << "in pieces of " << piece;
    }
  }
}

// Records of one shape take the order of the one before them; one that
// differs from it anywhere, or comes in another text, must still be put in
// its own order, whichever piece each name lies in.
TEST(TextReader, PutsEachRecordOfAListingInItsOwnOrder) {
  const std::string record =
      R"({"id": 1, "name": "n", "ratio": 0.5, "dims": {"w": 1, "h": 2}},)";
  const std::string longName(300, 'n');
  const std::string odd[] = {
      // One name other, shorter, longer, or a prefix of the one it stands for.
      R"({"id": 1, "nbme": "n", "ratio": 0.5, "dims": {"w": 1, "h": 2}},)",
      R"({"id": 1, "nam": "n", "ratio": 0.5, "dims": {"w": 1, "h": 2}},)",
      R"({"id": 1, "names": "n", "ratio": 0.5, "dims": {"w": 1, "h": 2}},)",
      // The same names in another order, one repeated, one fewer or more.
      R"({"name": "n", "id": 1, "ratio": 0.5, "dims": {"h": 2, "w": 1}},)",
      R"({"id": 1, "name": "n", "id": 2, "dims": {"w": 1, "w": 2}},)",
      R"({"id": 1, "name": "n", "ratio": 0.5},)",
      R"({"id": 1, "name": "n", "ratio": 0.5, "dims": {"w": 1}, "a": 0},)",
      R"({"id": 1, "name": "n", "ratio": 0.5, "dims": {"w": 1}, "z": 0},)",
      R"({"id": 1, "name": "n", "ratio": 0.5, "dims": {"w": 1, "h": 2, "a": 3}},)",
      // An escaped name, names too long to remember, no members.
      R"({"id": 1, "n\u0061me": "n", "ratio": 0.5, "dims": {"\u0077": 1, "h": 2}},)",
      R"({")" + longName + R"(": 1, "a": 2},)",
      "{},",
  };
  std::vector<std::string> texts;
  for (const std::string& other : odd) {
    texts.push_back(R"({"items": [)" + test::repeated(3, record) + other +
                    test::repeated(3, record) + other + other + "{}]}");
    // The same shapes one level deeper, and the odd one first.
    texts.push_back("[[" + other + test::repeated(2, record) + "{}]]");
  }
  TextReader reader;
  std::vector<std::string> expected;
  for (const std::string& text : texts) expected.push_back(expectedText(text));
  for (const std::size_t piece :
       {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{64}}) {
    // One reader for every text, as an answer pool keeps one.
    for (std::size_t i = 0; i < texts.size(); ++i) {
      SCOPED_TRACE(texts[i].substr(0, 120));
      ASSERT_FALSE(expected[i].starts_with("failure"));
      EXPECT_EQ(read(texts[i], piece), expected[i]) << "in pieces of " << piece;
      reader.reset();
      const std::size_t step = piece == 0 ? texts[i].size() : piece;
      for (std::size_t at = 0; at < texts[i].size(); at += step) {
        reader.write(std::string_view(texts[i]).substr(at, step));
      }
      Result<TextDocument> document = reader.finish();
      ASSERT_TRUE(document) << document.error().text;
      EXPECT_EQ(document->text.text(document->root), expected[i])
          << "read after other texts, in pieces of " << piece;
    }
  }
}

// A deep answer whose every level is out of order and holds a long string
// at the bottom: sorting level by level must not copy the string again at
// each level, so the text read stays within a few times the answer.
TEST(TextReader, CopiesNoByteAgainAtEveryLevel) {
  const std::string inner(1 << 20, 's');
  for (const std::string_view level :
       {std::string_view(R"({"z": 0, "a": )"),
        std::string_view(R"({"z": [1], "y": {"b": 2, "a": 1}, "a": )")}) {
    const std::string text = test::repeated(9000, level) + "\"" + inner + "\"" +
                             test::repeated(9000, "}");
    TextReader reader;
    reader.reset();
    reader.write(text);
    const std::size_t memory = reader.memory();
    Result<TextDocument> document = reader.finish();
    ASSERT_TRUE(document) << document.error().text;
    EXPECT_LT(document->text.arena.size(), 3 * text.size());
    EXPECT_LT(memory, 6 * text.size());
    EXPECT_EQ(document->text.text(document->root), expectedText(text));
  }
}

// The digits of a plain decimal are taken as they stand where they are the
// shortest that read back as the number; every literal must come out as
// the writer writes the double the tree reader makes of it.
TEST(TextReader, WritesEachNumberAsTheWriterWritesItsDouble) {
  std::mt19937_64 random(20240611);
  const auto digits = [&](std::size_t count, bool leadingZero) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
      out += static_cast<char>('0' + random() % 10);
    }
    if (!leadingZero && !out.empty() && out[0] == '0') out[0] = '1';
    return out;
  };
  std::string list = "[";
  for (int i = 0; i < 20000; ++i) {
    if (i != 0) list += ',';
    if (random() % 2 == 0) list += '-';
    const std::size_t whole = random() % 18;
    list += whole == 0 ? "0" : digits(whole, false);
    const int shape = static_cast<int>(random() % 4);
    if (shape != 0) {
      std::string fraction = digits(1 + random() % 19, true);
      // Leading and trailing zeros, the cases the plain form is near.
      if (random() % 3 == 0) fraction.insert(0, random() % 9, '0');
      if (random() % 3 == 0) fraction.append(random() % 4, '0');
      list += '.' + fraction;
    }
    if (shape == 3) {
      list += random() % 2 == 0 ? "e" : "E-";
      list += std::to_string(random() % 30);
    }
  }
  list += ",0.000001,0.0000001,0.00000100,100000000000000.5,1e21,-0.0,0.0]";
  EXPECT_EQ(read(list), expectedText(list));
}

// An interest in the top-level object's members "l", "n", "o", "s" and
// "w", in all members of a member "w", in the first element of any list
// there, and in texts at the top and in those elements; "m" may be set.
class Top final : public Interest {
 public:
  Keeping keepMembers(Path path) const override {
    if (path.empty()) return Keeping::asked;
    if (path.size() == 1 && !path[0].inList && path[0].name == "w") {
      return Keeping::all;
    }
    return path.size() == 2 && path[1].inList ? Keeping::asked : Keeping::none;
  }
  std::span<const std::string_view> askedNames(Path path) const override {
    static constexpr std::string_view top[] = {"s", "l", "n", "o", "w", "x"};
    static constexpr std::string_view element[] = {"m"};
    if (path.empty()) return top;
    return element;
  }
  bool keepText(Path path) const override {
    return path.size() == 1 || path.size() == 3;
  }
  std::string_view indexKeyName() const override { return "m"; }
};

Result<TextDocument> readKept(std::string_view text, std::size_t piece = 0) {
  static const Top interest;
  TextReader reader(&interest);
  reader.reset();
  if (piece == 0) piece = text.size() + 1;
  for (std::size_t at = 0; at < text.size(); at += piece) {
    reader.write(text.substr(at, piece));
  }
  return reader.finish();
}

std::vector<std::string_view> keptNames(const KeptObject& object) {
  std::vector<std::string_view> names;
  for (const KeptMember& member : object.members) {
    names.push_back(object.nameOf(member));
  }
  return names;
}

// The members kept apart for inspecting the answer: those the interest
// names of the objects it names, in order, the last of a repeated name,
// with the decoded text of the strings it names.
TEST(TextReader, KeepsApartWhatItsInterestNames) {
  Result<TextDocument> document = readKept(
      R"({"s": "a<\u00e9\n", "l": [{"m": "\"x\"", "m": "y"}, {"n": 1}],
          "o": {"p": "q"}, "s": "last", "n": 5, "unasked": "u"})");
  ASSERT_TRUE(document) << document.error().text;
  ASSERT_EQ(document->kind, Kind::object);
  const KeptObject& top =
      document->objects.at(static_cast<std::size_t>(document->object));
  EXPECT_FALSE(top.whole);
  EXPECT_EQ(keptNames(top),
            (std::vector<std::string_view>{"l", "n", "o", "s"}));
  const KeptMember* s = top.find("s");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->kind, Kind::string);
  EXPECT_EQ(document->texts.at(static_cast<std::size_t>(s->text)), "last");
  EXPECT_EQ(document->text.text(s->value), R"("last")");
  EXPECT_EQ(document->text.text(s->name), R"("s":)");
  // Only the first element of a list is kept apart.
  const KeptMember* l = top.find("l");
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(l->kind, Kind::list);
  ASSERT_GE(l->object, 0);
  const KeptObject& first =
      document->objects.at(static_cast<std::size_t>(l->object));
  ASSERT_EQ(first.members.size(), 1U);
  EXPECT_EQ(document->texts.at(static_cast<std::size_t>(first.members[0].text)),
            "y");
  EXPECT_EQ(document->objects.size(), 2U);
  EXPECT_EQ(top.find("o")->object, -1);
  EXPECT_EQ(top.find("n")->kind, Kind::number);
  EXPECT_EQ(top.find("missing"), nullptr);
  EXPECT_EQ(top.find("unasked"), nullptr);
  EXPECT_EQ(document->text.text(document->root),
            R"({"l":[{"m":"y"},{"n":1}],"n":5,"o":{"p":"q"},"s":"last",)"
            R"("unasked":"u"})");
}

// An object kept whole keeps every member, and so does the object that
// holds it among the members asked for; otherwise only those asked for.
TEST(TextReader, KeepsWholeWhatHoldsAnObjectKeptWhole) {
  const struct {
    const char* text;
    bool whole;
  } cases[] = {
      {R"({"b": 1, "w": {"z": 1, "a": 2}, "a": 3})", true},
      {R"({"b": 1, "w": {"z": 1}, "w": 5, "a": 3})", false},
      {R"({"b": 1, "w": [{"z": 1}], "a": 3})", false},
      {R"({"b": 1, "a": 3})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<TextDocument> document = readKept(c.text);
    ASSERT_TRUE(document) << document.error().text;
    const KeptObject& top =
        document->objects.at(static_cast<std::size_t>(document->object));
    EXPECT_EQ(top.whole, c.whole);
    if (c.whole) {
      EXPECT_EQ(keptNames(top), (std::vector<std::string_view>{"a", "b", "w"}));
      const KeptObject& w =
          document->objects.at(static_cast<std::size_t>(top.find("w")->object));
      EXPECT_TRUE(w.whole);
      EXPECT_EQ(keptNames(w), (std::vector<std::string_view>{"a", "z"}));
      EXPECT_EQ(document->text.text(top.find("w")->value), R"({"a":2,"z":1})");
    }
  }
}

// A kept object's text is also kept cut where the index key sorts:
// the members before it, one of that name, and those after, each joined by
// commas; the same however the object came, in order or not, small or
// large, with long members referred to or short ones copied, and however
// the text was cut.
TEST(TextReader, KeepsAKeptObjectCutWhereTheSettableNameSorts) {
  const std::string longText(3000, 'l');
  std::string many = "{";
  for (int i = 2999; i >= 0; --i) {
    many += "\"k" + std::to_string(i * 7 % 3000) + "\": " + std::to_string(i) +
            (i % 500 == 0 ? ", \"m\": " + std::to_string(i) : "") + ",";
  }
  many += R"("a": 1})";
  const std::string texts[] = {
      R"({"a": 1, "b": 2, "m": 3, "x": 4, "y": [5]})",
      R"({"y": [5], "m": 3, "b": 2, "a": 1, "x": 4, "m": 6})",
      R"({"a": 1, "b": 2})",
      R"({"x": 1, "z": 2})",
      R"({"m": 1})",
      R"({})",
      R"({"z": ")" + longText + R"(", "m": {"q": 1, "p": 2}, "a": ")" +
          longText + R"(", "b": 1})",
      R"({"z": {"y": ")" + longText + R"(", "a": 1}, "b": 1, "n": 2})",
      R"({"b": {"y": ")" + longText + R"(", "a": 1}, "w": {"d": 1, "c": 2},
          "x": 1})",
      many,
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    const Result<Value> value = readJson(text);
    ASSERT_TRUE(value);
    // The members before "m" and after it, written one by one.
    std::map<std::string, std::string> members;
    for (const auto& member : value->as_object()) {
      std::string written;
      appendString(written, member.key());
      written += ':';
      ASSERT_TRUE(writeCompact(written, member.value()));
      members[std::string(member.key())] = std::move(written);
    }
    std::string before;
    std::string named;
    std::string after;
    for (const auto& [name, written] : members) {
      std::string& section =
          name < "m" ? before : (name == "m" ? named : after);
      if (!section.empty()) section += ',';
      section += written;
    }
    for (const std::size_t piece :
         {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      SCOPED_TRACE(piece);
      Result<TextDocument> document = readKept(text, piece);
      ASSERT_TRUE(document) << document.error().text;
      const KeptObject& top =
          document->objects.at(static_cast<std::size_t>(document->object));
      EXPECT_EQ(document->text.text(top.before), before);
      EXPECT_EQ(document->text.text(top.named), named);
      EXPECT_EQ(document->text.text(top.after), after);
      EXPECT_EQ(document->text.text(top.node), expectedText(text));
      EXPECT_EQ(document->text.text(document->root), expectedText(text));
    }
  }
}

}  // namespace
}  // namespace jsonbatch::json
