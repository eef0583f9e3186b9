#pragma once

// Reads a JSON text that arrives in pieces straight into the compact text
// the writer would give for its value (json/writer.h): objects with their
// members in byte order of their names, each name once (the last one read),
// numbers in their shortest form, strings escaped by the text rules, bad
// UTF-8 and escaped lone surrogates as U+FFFD. No value of the text is ever
// built: each value is written once as it is read, and each object is put in
// order as it closes. A failure has the words and offset that readJson gives
// for the whole text, however the text was cut; a text deeper than
// maxJsonDepth fails as readJson says (json/reader.h).
//
// Besides the text, a read keeps apart what its caller asks for, for the
// response checks, which then need no second parse: the members of a few
// objects near the top, and the decoded text of a few strings.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "json/compact_text.h"

namespace jsonbatch::json {

enum class Kind : std::uint8_t { null, boolean, number, string, list, object };

// One step from a value into a member or an element of it.
struct PathStep {
  bool inList = false;
  std::string_view name;    // of the member, decoded
  std::uint64_t index = 0;  // of the element
};
using Path = std::span<const PathStep>;

// How much of an object a read keeps apart.
enum class Keeping : std::uint8_t {
  none,
  asked,  // the members Interest::askedNames names
  all,    // every member
};

// What a read keeps apart besides the text. It is asked only about values at
// most kDeepest steps from the top, and only about those whose way from the
// top goes through objects it keeps and first elements of lists.
class Interest {
 public:
  static constexpr std::size_t kDeepest = 3;

  virtual ~Interest() = default;
  // How much to keep of the object at `path` (empty: the text).
  virtual Keeping keepMembers(Path path) const = 0;
  // The names of the members to keep of the object at `path`, kept with
  // Keeping::asked; the view lives as long as the interest. Such an object
  // keeps all its members all the same when one of those named is an
  // object kept whole: a check that puts the two together reads both whole.
  virtual std::span<const std::string_view> askedNames(Path path) const = 0;
  // Whether to keep the decoded text of the string at `path`, a member of
  // an object whose members are kept.
  virtual bool keepText(Path path) const = 0;
  // The name the response checks may set in kept objects ("index"): their text
  // is also kept cut where that name sorts among their members.
  virtual std::string_view indexKeyName() const = 0;
};

// A member of a kept object.
struct KeptMember {
  std::uint64_t nameAt = 0;  // in KeptObject::names
  std::uint64_t nameSize = 0;
  Kind kind = Kind::null;
  TextPiece name;   // the name in quotes, and the colon
  TextPiece value;  // the value's text
  // The value's own kept members, for an object; for a list, those of its
  // first element. -1 where none are kept.
  std::int32_t object = -1;
  // The value's decoded text in TextDocument::texts, for a string whose
  // text is kept; -1 otherwise.
  std::int32_t text = -1;
};

struct KeptObject {
  std::string names;
  // In byte order of their names, each name once: those asked for, or all.
  LargeVector<KeptMember> members;
  bool whole = false;  // members holds every member of the object
  // The object's text.
  TextPiece node;
  // Its members before where Interest::indexKeyName sorts, the member of
  // that name, and those after it: each without braces, the members joined
  // by commas, an empty piece where there is none.
  TextPiece before;
  TextPiece named;
  TextPiece after;

  std::string_view nameOf(const KeptMember& member) const {
    return std::string_view(names).substr(member.nameAt, member.nameSize);
  }
  const KeptMember* find(std::string_view name) const;
};

// A whole text, read.
struct TextDocument {
  CompactText text;
  TextPiece root;  // the text's value
  Kind kind = Kind::null;
  // For a list: how many elements, and whether each is an object or null.
  std::uint64_t count = 0;
  bool onlyObjects = true;
  // The kept members of the text's object, or of its list's first element;
  // -1 where none are kept.
  std::int32_t object = -1;
  std::vector<KeptObject> objects;
  std::vector<std::string> texts;
};

class TextReader {
 public:
  // `interest`, if any, must outlive the reader.
  explicit TextReader(const Interest* interest = nullptr);
  TextReader(TextReader&&) noexcept;
  TextReader& operator=(TextReader&&) noexcept;
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;
  ~TextReader();

  // Begins a new text, forgetting the one before.
  void reset();
  // Takes the next piece. False once the outcome is known whatever follows;
  // later pieces are then ignored.
  bool write(std::string_view piece);
  // The whole text read, or why it is not one JSON value: call once, after
  // the last piece; then reset.
  Result<TextDocument> finish();
  // Takes back the memory of a document its owner is done with.
  void reuse(TextDocument&& done);

  // Bytes taken since the last reset.
  std::uint64_t size() const;
  // Bytes the read holds now: the text so far and what it needs to go on.
  std::size_t memory() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace jsonbatch::json
