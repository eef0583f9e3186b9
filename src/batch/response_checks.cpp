#include "batch/response_checks.h"

#include <algorithm>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "job/records.h"
#include "json/text_rules.h"
#include "json/writer.h"
#include "transport/address.h"

namespace jsonbatch::batch {

namespace {

using json::KeptMember;
using json::KeptObject;
using json::Kind;
using json::TextDocument;
using json::TextPiece;

// The lists whose first element the checks inspect, and the text member
// they read there.
constexpr std::pair<std::string_view, std::string_view> kFirstItemTexts[] = {
    {"ErrorItems", "ErrorMessage"},
    {"detail", "msg"},
    {"detail", "type"},
    {"error_message", "annotation"},
};

bool isMember(const json::PathStep& step, std::string_view name) {
  return !step.inList && step.name == name;
}
bool isFirstElement(const json::PathStep& step) {
  return step.inList && step.index == 0;
}

// The top-level members the checks read, and the one isYandexOK sets.
constexpr std::string_view kTopNames[] = {
    "ErrorItems", "ErrorType", "data", "detail", "error_message", "index"};
constexpr std::string_view kIndexName = "index";

class CheckedParts final : public json::Interest {
 public:
  json::Keeping keepMembers(json::Path path) const override {
    switch (path.size()) {
      case 0:
        return json::Keeping::asked;
      case 1:
        if (isMember(path[0], "data")) return json::Keeping::all;
        return isFirstElement(path[0]) ? json::Keeping::asked
                                       : json::Keeping::none;
      case 2:
        return isFirstElement(path[1]) &&
                       std::any_of(std::begin(kFirstItemTexts),
                                   std::end(kFirstItemTexts),
                                   [&](const auto& item) {
                                     return isMember(path[0], item.first);
                                   })
                   ? json::Keeping::asked
                   : json::Keeping::none;
      default:
        return json::Keeping::none;
    }
  }
  std::span<const std::string_view> askedNames(json::Path path) const override {
    if (path.empty()) return kTopNames;
    if (path.size() == 2) {
      for (const FirstItem& item : kFirstItems) {
        if (isMember(path[0], item.list)) return item.names;
      }
    }
    // The first element of a top-level list: only its text, cut for
    // "index".
    return {};
  }
  bool keepText(json::Path path) const override {
    if (path.size() == 1) return isMember(path[0], "detail");
    return path.size() == 3 && isFirstElement(path[1]) &&
           std::any_of(std::begin(kFirstItemTexts), std::end(kFirstItemTexts),
                       [&](const auto& item) {
                         return isMember(path[0], item.first) &&
                                isMember(path[2], item.second);
                       });
  }
  std::string_view indexKeyName() const override { return kIndexName; }

 private:
  struct FirstItem {
    std::string_view list;
    std::span<const std::string_view> names;
  };
  static constexpr std::string_view kErrorItemNames[] = {"ErrorMessage"};
  static constexpr std::string_view kDetailNames[] = {"msg", "type"};
  static constexpr std::string_view kErrorMessageNames[] = {"annotation"};
  static constexpr FirstItem kFirstItems[] = {
      {"ErrorItems", kErrorItemNames},
      {"detail", kDetailNames},
      {"error_message", kErrorMessageNames},
  };
};

// The member `name` of the first element of the list `list`, when that
// element is an object and the member a text.
const std::string* firstItemText(const TextDocument& document,
                                 const KeptMember& list,
                                 std::string_view name) {
  if (list.kind != Kind::list || list.object < 0) return nullptr;
  const KeptObject& first =
      document.objects[static_cast<std::size_t>(list.object)];
  const KeptMember* member = first.find(name);
  if (member == nullptr || member->kind != Kind::string || member->text < 0) {
    return nullptr;
  }
  return &document.texts[static_cast<std::size_t>(member->text)];
}

// A member of an object being put together: its name and where its text is.
struct Entry {
  std::string_view name;
  TextPiece namePiece;  // the name in quotes, and the colon
  TextPiece value;
};

std::vector<Entry> entriesOf(const KeptObject& object) {
  std::vector<Entry> entries;
  entries.reserve(object.members.size() + 2);
  for (const KeptMember& member : object.members) {
    entries.push_back({object.nameOf(member), member.name, member.value});
  }
  return entries;
}

// Appends `text` to the document's text and returns where it went.
TextPiece appendText(TextDocument& document, std::string_view text) {
  json::TextArena& arena = document.text.arena;
  const std::uint64_t start = arena.size();
  arena.append(text);
  return TextPiece::span(start, arena.size());
}

// Sets the member `name` of `entries` (in byte order of names) to `value`,
// in its place.
void setMember(TextDocument& document, std::vector<Entry>& entries,
               std::string_view name, TextPiece value) {
  const auto at =
      std::lower_bound(entries.begin(), entries.end(), name,
                       [](const Entry& entry, std::string_view wanted) {
                         return entry.name < wanted;
                       });
  if (at != entries.end() && at->name == name) {
    at->value = value;
    return;
  }
  std::string text;
  json::appendString(text, name);
  text.push_back(':');
  entries.insert(at, Entry{name, appendText(document, text), value});
}

TextPiece numberPiece(TextDocument& document, std::int64_t number) {
  return appendText(document, std::to_string(number));
}

TextPiece objectOf(TextDocument& document, const std::vector<Entry>& entries) {
  std::vector<TextPiece> pairs;
  pairs.reserve(2 * entries.size());
  for (const Entry& entry : entries) {
    pairs.push_back(entry.namePiece);
    pairs.push_back(entry.value);
  }
  return document.text.addObject(pairs.data(), entries.size());
}

}  // namespace

const json::Interest& answerInterest() {
  static const CheckedParts interest;
  return interest;
}

Result<void> isOrrimError(const AnswerObject& anyResponse) {
  const KeptObject& object = anyResponse.members;
  if (object.find("ErrorType") == nullptr) return {};
  const KeptMember* items = object.find("ErrorItems");
  if (items == nullptr) return {};
  if (const std::string* message =
          firstItemText(anyResponse.document, *items, "ErrorMessage")) {
    return fail(*message);
  }
  // Not the shape such services send; the items themselves then tell the
  // reader more than an empty reason would.
  return fail(anyResponse.document.text.text(items->value));
}

Result<void> isYandexError(const AnswerObject& anyResponse,
                           std::int64_t statusCode) {
  const KeptObject& object = anyResponse.members;
  const KeptMember* detail = object.find("detail");
  if (detail == nullptr || object.find("data") != nullptr) return {};
  if (statusCode == 404) return fail("Result is empty");
  const TextDocument& document = anyResponse.document;
  if (detail->kind == Kind::string) {
    return fail(document.texts[static_cast<std::size_t>(detail->text)]);
  }
  if (detail->kind == Kind::list) {
    std::string errString;
    if (const std::string* msg = firstItemText(document, *detail, "msg")) {
      errString += *msg;
    }
    if (const std::string* type = firstItemText(document, *detail, "type")) {
      errString += '\n';
      errString += *type;
    }
    return fail(std::move(errString));
  }
  return fail("HTTP response type is unknown.");
}

TextPiece withIndex(TextDocument& document, const KeptObject& object,
                    std::int64_t index) {
  // The members before "index" and after it, referred to where the object's
  // own text has them, around the new member: an object of many members
  // costs no more than one of few.
  std::vector<TextPiece> parts;
  parts.push_back(appendText(document, "{"));
  if (!object.before.empty()) {
    parts.push_back(object.before);
    parts.push_back(appendText(document, ","));
  }
  parts.push_back(appendText(document, "\"index\":" + std::to_string(index)));
  if (!object.after.empty()) {
    parts.push_back(appendText(document, ","));
    parts.push_back(object.after);
  }
  parts.push_back(appendText(document, "}"));
  return document.text.addSequence(parts.data(), parts.size());
}

TextPiece isYandexOK(const AnswerObject& anyResponse, std::int64_t index,
                     const ResponseFacts& response, TopLevel topLevel) {
  TextDocument& document = anyResponse.document;
  const KeptObject& object = anyResponse.members;
  const KeptMember* data = object.find("data");
  if (data == nullptr || data->kind != Kind::object || data->object < 0) {
    return withIndex(document, object, index);
  }
  // The members of D, then the answer's own over them: both in byte order
  // of names, so one merge puts them together.
  const std::vector<Entry> inData =
      entriesOf(document.objects[static_cast<std::size_t>(data->object)]);
  std::vector<Entry> top = entriesOf(object);
  std::erase_if(top, [](const Entry& entry) {
    return entry.name == "data" || entry.name == "error_message";
  });
  std::vector<Entry> merged;
  merged.reserve(inData.size() + top.size() + 2);
  auto fromData = inData.begin();
  for (const Entry& entry : top) {
    while (fromData != inData.end() && fromData->name < entry.name) {
      merged.push_back(*fromData++);
    }
    if (fromData != inData.end() && fromData->name == entry.name) ++fromData;
    merged.push_back(entry);
  }
  merged.insert(merged.end(), fromData, inData.end());
  // A top-level "index" is among the answer's own and wins.
  if (object.find("index") == nullptr) {
    setMember(document, merged, "index", numberPiece(document, index));
  }
  // Put in after the other members, so that its "error" wins over a
  // top-level "error": it is the more specific of the two.
  if (const KeptMember* errorMessage = object.find("error_message")) {
    const std::string* annotation =
        firstItemText(document, *errorMessage, "annotation");
    if (annotation != nullptr) {
      job::errorDetails details;
      details.Status = response.statusCode;
      details.StatusString = response.statusText;
      details.Reason = *annotation;
      details.Url = transport::requestPath(response.finalUrl);
      // Its "json" is the list's compact text as a string, escaped straight
      // after the record's other members; whole, since the arena's blocks
      // may cut a character in two.
      std::string opening;
      job::writeRecordBeforeJson(opening, details);
      const std::string list = document.text.text(errorMessage->value);
      json::TextArena& arena = document.text.arena;
      const std::uint64_t start = arena.size();
      arena.append(opening);
      arena.put('"');
      json::escapeString(list, [&](const char* bytes, std::size_t size) {
        arena.append(bytes, size);
      });
      arena.append("\"}");
      setMember(document, merged, "error",
                TextPiece::span(start, arena.size()));
    } else {
      setMember(document, merged, "error", errorMessage->value);
    }
  }
  const TextPiece unwrapped = objectOf(document, merged);
  if (topLevel == TopLevel::dropped) return unwrapped;
  std::vector<Entry> whole = entriesOf(object);
  setMember(document, whole, "index", numberPiece(document, index));
  setMember(document, whole, "data", unwrapped);
  return objectOf(document, whole);
}

}  // namespace jsonbatch::batch
