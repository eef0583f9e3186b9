// Compact text kept in an arena of blocks and indented with a tab per level.

#include "json/compact_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_same.h"

namespace jsonbatch::json {
namespace {

std::string contents(const TextArena& arena) {
  std::string out(static_cast<std::size_t>(arena.size()), '\0');
  arena.copyOut(0, arena.size(), out.data());
  return out;
}

// Appends of every size, across small and large blocks, cut back and
// written again, copied from within: the arena holds what a string would.
TEST(TextArena, HoldsWhatAStringWouldAcrossItsBlocks) {
  std::mt19937_64 random(7);
  TextArena arena;
  std::string model;
  const std::size_t sizes[] = {1,     7,     16,    17,           4096,
                               65535, 65536, 70000, (2 << 20) + 3};
  std::string bytes;
  while (model.size() < (6u << 20)) {
    const std::size_t size = sizes[random() % std::size(sizes)];
    bytes.resize(size);
    for (char& c : bytes) c = static_cast<char>('a' + random() % 26);
    arena.append(bytes);
    model += bytes;
    if (random() % 4 == 0) {
      const std::uint64_t cut = random() % (model.size() + 1);
      arena.truncate(cut);
      model.resize(cut);
    }
    if (random() % 4 == 0 && !model.empty()) {
      const std::uint64_t from = random() % model.size();
      const std::uint64_t count = random() % (model.size() - from + 1);
      arena.appendCopy(from, count);
      model += model.substr(from, count);
    }
    arena.put('.');
    model += '.';
  }
  ASSERT_EQ(arena.size(), model.size());
  EXPECT_TRUE(contents(arena) == model);
  // Cut at the edges of blocks of both sizes.
  for (const std::uint64_t cut :
       {std::uint64_t{2} << 20, (std::uint64_t{2} << 20) + 1,
        std::uint64_t{65536}, std::uint64_t{65535}, std::uint64_t{0}}) {
    arena.truncate(cut);
    model.resize(cut);
    arena.append("xyz");
    model += "xyz";
    EXPECT_TRUE(contents(arena) == model) << cut;
  }
}

// Nodes put pieces of the arena in a new order, and objects write their own
// braces and commas, however deep they nest.
TEST(CompactText, EmitsNodesInTheirOrder) {
  CompactText text;
  text.arena.append(R"("b":2"a":1[3]"c":)");
  const TextPiece b = TextPiece::span(0, 4);  // "b":
  const TextPiece two = TextPiece::span(4, 5);
  const TextPiece a = TextPiece::span(5, 9);
  const TextPiece one = TextPiece::span(9, 10);
  const TextPiece list = TextPiece::span(10, 13);
  const TextPiece c = TextPiece::span(13, 17);
  const TextPiece inner[] = {a, one, b, two};
  const TextPiece object = text.addObject(inner, 2);
  const TextPiece outer[] = {c, object, a, list};
  const TextPiece whole = text.addObject(outer, 2);
  EXPECT_EQ(text.text(whole), R"({"c":{"a":1,"b":2},"a":[3]})");
  const TextPiece parts[] = {list, whole, list};
  EXPECT_EQ(text.text(text.addSequence(parts, 3)),
            R"([3]{"c":{"a":1,"b":2},"a":[3]}[3])");
  EXPECT_EQ(text.text(text.addObject(nullptr, 0)), "{}");

  // As deep as an answer may be, without recursion.
  TextPiece deep = list;
  for (int level = 0; level < 20000; ++level) {
    const TextPiece member[] = {a, deep};
    deep = text.addObject(member, 1);
  }
  const std::string deepText = text.text(deep);
  EXPECT_EQ(deepText.size(), 20000 * 6 + 3);
  EXPECT_TRUE(deepText.starts_with(R"({"a":{"a":{)"));
}

std::string indented(const std::vector<std::string_view>& chunks,
                     std::size_t level) {
  std::string out;
  Indenter indenter([&](std::string_view chunk) { out.append(chunk); });
  indenter.setLevel(level);
  for (std::string_view chunk : chunks) EXPECT_TRUE(indenter.take(chunk));
  indenter.flush();
  return out;
}

// A node of more pieces than it counts is refused as the limit it is, not
// as a want of memory, and nothing of it is added; the count is refused
// before any piece is read.
TEST(CompactText, ANodeOfMorePiecesThanItCountsIsAnAnswerTooLarge) {
  CompactText text;
  const TextPiece piece = TextPiece::span(0, 1);
  const std::size_t past =
      std::size_t{std::numeric_limits<std::uint32_t>::max()} + 1;
  for (const bool object : {false, true}) {
    SCOPED_TRACE(object);
    try {
      if (object) {
        text.addObject(&piece, past);
      } else {
        text.addSequence(&piece, past);
      }
      ADD_FAILURE() << "no failure";
    } catch (const std::length_error& error) {
      EXPECT_STREQ(error.what(),
                   "answer too large: more than 4294967295 pieces of text");
    }
  }
  EXPECT_TRUE(text.nodes.empty());
  EXPECT_TRUE(text.pieces.empty());
}

// The indenting of a text does not depend on where its chunks end: not inside a
// string, after a backslash, nor between an opening and a closing bracket.
TEST(Indenter, LaysOutTheSameHoweverTheTextIsCut) {
  const std::string texts[] = {
      R"({"a":[1,{},[],{"b":"x\"y\\"}],"c":{"d":[[]]},"e\\":"{[,:]}"})",
      R"([[],{},"\\",["\""],{"":""}])",
      R"("a string alone, \"with\" escapes\\")",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::string whole = indented({text}, 1);
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      const std::string_view view = text;
      EXPECT_EQ(indented({view.substr(0, cut), view.substr(cut)}, 1), whole)
          << cut;
    }
    std::vector<std::string_view> bytes;
    for (std::size_t at = 0; at < text.size(); ++at) {
      bytes.push_back(std::string_view(text).substr(at, 1));
    }
    EXPECT_EQ(indented(bytes, 1), whole);
  }
  EXPECT_EQ(
      indented({texts[1]}, 0),
      "[\n\t[],\n\t{},\n\t\"\\\\\",\n\t[\n\t\t\"\\\"\"\n\t],\n\t{\n\t\t\"\": "
      "\"\"\n\t}\n]");
}

// A text split anywhere is indented the same in two halves indented apart,
// the second going on from the indent state the first leaves, as
// indentStateAfter finds it: inside a string, after a backslash, between
// brackets. From inside a string it is the same as from its opening quote.
TEST(Indenter, GoesOnFromWhereTheTextBeforeLeavesIt) {
  const std::string texts[] = {
      R"({"a":[1,{},[],{"b":"x\"y\\"}],"c":{"d":[[]]},"e\\":"{[,:]}"})",
      R"([[],{},"\\",["\""],{"":"]}"},"\\\"[",[{}]])",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::string whole = indented({text}, 1);
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      const std::string_view view = text;
      IndentState start;
      start.level = 1;
      const IndentState state = indentStateAfter(start, view.substr(0, cut));
      std::string halves;
      Indenter first(halves);
      first.setLevel(1);
      first.take(view.substr(0, cut));
      first.flush();
      Indenter second(halves);
      second.resume(state);
      second.take(view.substr(cut));
      second.flush();
      EXPECT_EQ(halves, whole) << cut;
    }
  }
  IndentState inString;
  inString.inString = true;
  const IndentState afterQuote = indentStateAfter({}, "\"");
  EXPECT_TRUE(afterQuote.inString);
  for (const std::string_view rest : {"x\\\"]\",[{}]", "\\"}) {
    const IndentState a = indentStateAfter(inString, rest);
    const IndentState b = indentStateAfter(afterQuote, rest);
    EXPECT_EQ(a.level, b.level);
    EXPECT_EQ(a.inString, b.inString);
    EXPECT_EQ(a.escaped, b.escaped);
    EXPECT_EQ(a.opened, b.opened);
  }
}

// Indented into a string, the text is the one handed on in chunks, after what
// the string held; where it would need more room than the string may take,
// the string stays as it was.
TEST(Indenter, AppendsToAStringUpToTheMostItMayTake) {
  const std::string text = R"({"a":[1,{},[[]],{"b":"x\"y"}],"c":"d"})";
  const std::string whole = indented({text}, 2);
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    std::string into = "before";
    Indenter indenter(into);
    indenter.setLevel(2);
    indenter.take(std::string_view(text).substr(0, cut));
    indenter.take(std::string_view(text).substr(cut));
    indenter.flush();
    EXPECT_FALSE(indenter.overflowed());
    EXPECT_EQ(into, "before" + whole) << cut;
  }
  // Room to write in is taken a little ahead of the text.
  for (const std::size_t most :
       {std::size_t{6}, whole.size() + 5, whole.size() + 300}) {
    std::string into = "before";
    Indenter indenter(into, most);
    indenter.setLevel(2);
    indenter.take(text);
    indenter.flush();
    const bool fits = whole.size() + 6 <= most;
    EXPECT_EQ(indenter.overflowed(), !fits) << most;
    EXPECT_EQ(into, fits ? "before" + whole : "before") << most;
  }
  // Deep lists indent to many times their size; the indenting stops
  // rather than fill memory, before the end of the text, and takes
  // nothing after.
  const std::string deep = std::string(3000, '[') + std::string(3000, ']');
  std::string into;
  Indenter indenter(into, 1 << 20);
  std::size_t taken = 0;
  while (taken < deep.size() &&
         indenter.take(std::string_view(deep).substr(taken, 1))) {
    ++taken;
  }
  EXPECT_LT(taken, deep.size());
  EXPECT_FALSE(indenter.take(std::string_view(deep).substr(taken)));
  indenter.flush();
  EXPECT_TRUE(indenter.overflowed());
  EXPECT_TRUE(into.empty());
}

// A string full of escapes, as HTML or a log excerpt gives, is scanned
// once, byte by byte, however long it is: looking for its end from every
// backslash made such answers take hours. All of it is taken (indented
// checks that each take goes on) and comes out as it went in.
TEST(Indenter, LooksAtEachByteOfAStringFullOfEscapesOnce) {
  for (const std::size_t count : {std::size_t{1000}, std::size_t{300000}}) {
    std::string text = R"({"s":")";
    for (std::size_t i = 0; i < count; ++i) text += R"(\u003c\"\\\n)";
    text += R"("})";
    const std::string out = indented({text}, 0);
    EXPECT_EQ(out, "{\n\t\"s\": " + text.substr(5, text.size() - 6) + "\n}");
  }
}

}  // namespace
}  // namespace jsonbatch::json
