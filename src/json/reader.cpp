#include "json/reader.h"

#include <fmt/format.h>

#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "json/numbers.h"
#include "json/tokenizer.h"

namespace jsonbatch::json {
namespace {

// Whether integer literals in the members of the top-level object keep
// their exact value for a record's decoder.
enum class Integers { doubles, exactInTopObject };

// Builds the Value of a text from the tokenizer's events.
class ValueHandler {
 public:
  ValueHandler(unsigned char* buffer, std::size_t bufferSize)
      : values_(boost::json::storage_ptr(), buffer, bufferSize) {}

  // Prepares for a new text; `storage` is where the value will live.
  void reset(boost::json::storage_ptr storage, Integers integers) {
    values_.reset(std::move(storage));
    integers_ = integers;
    counts_.clear();
    topIsObject_ = false;
  }

  Value release() { return values_.release(); }

  void beginObject() {
    if (counts_.empty()) topIsObject_ = true;
    counts_.push_back(0);
  }
  void endObject() {
    const std::size_t members = counts_.back();
    counts_.pop_back();
    // value_stack keeps the last of repeated names, in the place of the first.
    values_.push_object(members);
    added();
  }
  void beginArray() { counts_.push_back(0); }
  void endArray() {
    const std::size_t elements = counts_.back();
    counts_.pop_back();
    values_.push_array(elements);
    added();
  }
  void beginKey() {}
  void endKey() { values_.push_key({}); }
  void beginString() {}
  void endString() {
    values_.push_string({});
    added();
  }
  void chars(std::string_view text, ChunkKind) {
    values_.push_chars({text.data(), text.size()});
  }
  bool number(const NumberText& number) {
    const std::string_view literal = number.literal;
    if (integers_ == Integers::exactInTopObject && counts_.size() == 1 &&
        topIsObject_ && number.isInteger()) {
      std::int64_t integer = 0;
      const char* const end = literal.data() + literal.size();
      const auto [stop, error] = std::from_chars(literal.data(), end, integer);
      if (error == std::errc{} && stop == end) {
        values_.push_int64(integer);
        added();
        return true;
      }
    }
    const std::optional<double> value = literalToDouble(literal);
    // Reading goes on past a number too large for a double, with a null in
    // its place, so that a later flaw of the text is the one reported.
    if (!value) {
      values_.push_null();
    } else {
      values_.push_double(*value);
    }
    added();
    return value.has_value();
  }
  void boolean(bool value) {
    values_.push_bool(value);
    added();
  }
  void null() {
    values_.push_null();
    added();
  }

 private:
  void added() {
    if (!counts_.empty()) ++counts_.back();
  }

  boost::json::value_stack values_;
  Integers integers_ = Integers::doubles;
  // Values so far in each open array or object, the innermost last.
  std::vector<std::size_t> counts_;
  bool topIsObject_ = false;
};

// Where value_stack builds arrays and objects before they move into the
// value; it grows onto the heap only for large or deep texts.
struct ValueReader {
  unsigned char temporary[BOOST_JSON_STACK_BUFFER_SIZE];
  ValueHandler handler{temporary, sizeof temporary};
  Tokenizer<ValueHandler> tokenizer{handler};
};

Result<Value, ReadFailure> readWhole(std::string_view text,
                                     const boost::json::storage_ptr& storage,
                                     Integers integers) {
  const auto refused = [](ReadFault fault, std::string failure,
                          std::uint64_t offset = 0) {
    return ReadFailure{fault, fail(std::move(failure)), offset};
  };
  try {
    auto reader = std::make_unique<ValueReader>();
    reader->handler.reset(storage, integers);
    reader->tokenizer.reset();
    reader->tokenizer.write(text);
    if (const std::optional<JsonFlaw> flaw = reader->tokenizer.finish()) {
      return refused(
          isNotJson(flaw->kind) ? ReadFault::notJson : ReadFault::cannotHold,
          describe(*flaw, reader->tokenizer.head()), flaw->offset);
    }
    return reader->handler.release();
  } catch (const std::bad_alloc&) {
    // Running out of memory says nothing of the text.
    return refused(ReadFault::cannotHold, "out of memory while reading json");
  } catch (const std::exception& exception) {
    return refused(ReadFault::cannotHold,
                   fmt::format("cannot read json: {}", exception.what()));
  }
}

}  // namespace

Result<Value> readJson(std::string_view text) {
  return readJson(text, boost::json::storage_ptr());
}

Result<Value> readJson(std::string_view text,
                       const boost::json::storage_ptr& storage) {
  Result<Value, ReadFailure> value =
      readWhole(text, storage, Integers::doubles);
  if (!value) return std::move(value.error().failure);
  return std::move(*value);
}

Result<Value, ReadFailure> readJsonRecord(std::string_view text) {
  return readWhole(text, boost::json::storage_ptr(),
                   Integers::exactInTopObject);
}

void throw_exception_from_error(const ReadFailure& failure,
                                const boost::source_location& where) {
  jsonbatch::throw_exception_from_error(failure.failure, where);
}

}  // namespace jsonbatch::json
