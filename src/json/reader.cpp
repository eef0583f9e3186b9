#include "json/reader.h"

#include <fmt/format.h>

#include <boost/json/value_stack.hpp>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "json/read_core.h"

namespace jsonbatch::json {
namespace {

// Whether integer literals in the members of the top-level object keep
// their exact value for a record's decoder.
enum class Integers { doubles, exactInTopObject };

using boost::json::error_code;
using boost::json::string_view;

// Builds the Value of a text, for Boost's parser.
class ValueHandler final : public HandlerBase<ValueHandler> {
 public:
  static constexpr std::size_t max_object_size =
      boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size =
      boost::json::string::max_size();

  ValueHandler(boost::json::storage_ptr temporaryStorage, unsigned char* buffer,
               std::size_t bufferSize)
      : values_(std::move(temporaryStorage), buffer, bufferSize) {}

  // Prepares for a new text; `storage` is where the value will live.
  void reset(boost::json::storage_ptr storage, Integers integers) {
    values_.reset(std::move(storage));
    utf8_ = Utf8Repair();
    numbers_.reset();
    integers_ = integers;
    levels_.clear();
    topIsObject_ = false;
  }

  Value release() { return values_.release(); }

  // The arrays and objects open where the parser has got to.
  const OpenLevels& levels() const { return levels_; }

  bool on_array_begin(error_code&) {
    levels_.push(Container::array);
    return true;
  }
  bool on_array_end(std::size_t size, error_code&) {
    levels_.pop();
    values_.push_array(size);
    return true;
  }
  bool on_object_begin(error_code&) {
    if (levels_.empty()) topIsObject_ = true;
    levels_.push(Container::object);
    return true;
  }
  bool on_object_end(std::size_t size, error_code&) {
    levels_.pop();
    // value_stack keeps the last of repeated names, in the place of the first.
    values_.push_object(size);
    return true;
  }

  void stringPart(std::string_view part, bool last) {
    if (last) {
      values_.push_string(utf8_.take(part, true));
    } else {
      values_.push_chars(utf8_.take(part, false));
    }
  }
  void keyPart(std::string_view part, bool last) {
    if (last) {
      values_.push_key(utf8_.take(part, true));
    } else {
      values_.push_chars(utf8_.take(part, false));
    }
  }

  // Converting an integer to double rounds to nearest, so Boost's exact
  // integer serves as is; only the sign of a zero needs the literal.
  bool on_int64(std::int64_t number, string_view last, error_code&) {
    const std::string_view literal = numbers_.whole(last);
    if (integers_ == Integers::exactInTopObject && levels_.size() == 1 &&
        topIsObject_) {
      values_.push_int64(number);
    } else if (number == 0 && literal.front() == '-') {
      values_.push_double(-0.0);
    } else {
      values_.push_double(static_cast<double>(number));
    }
    return true;
  }
  bool on_uint64(std::uint64_t number, string_view last, error_code&) {
    numbers_.whole(last);
    values_.push_double(static_cast<double>(number));
    return true;
  }
  // Boost's own conversion is not always the nearest double, so convert the
  // literal again. Reading goes on past a number too large for a double
  // with a null in its place (see NumberLiterals::tooLarge).
  bool on_double(double, string_view last, error_code&) {
    const std::uint64_t start = numbers_.start(last);
    const std::string_view literal = numbers_.whole(last);
    const std::optional<double> number = literalToDouble(literal);
    if (!number) {
      numbers_.tooLarge(start);
      values_.push_null();
      return true;
    }
    values_.push_double(*number);
    return true;
  }

  bool on_bool(bool b, error_code&) {
    values_.push_bool(b);
    return true;
  }
  bool on_null(error_code&) {
    values_.push_null();
    return true;
  }

 private:
  boost::json::value_stack values_;
  Utf8Repair utf8_;
  Integers integers_ = Integers::doubles;
  // The containers being read, the innermost on top; none outside all.
  OpenLevels levels_;
  bool topIsObject_ = false;
};

// Where value_stack builds arrays and objects before they move into the
// value; it grows onto the heap only for large or deep texts.
struct ValueParser {
  unsigned char temporary[BOOST_JSON_STACK_BUFFER_SIZE];
  PieceParser<ValueHandler> parser{boost::json::storage_ptr(), temporary,
                                   sizeof temporary};
};

Result<Value, ReadFailure> readWhole(std::string_view text,
                                     const boost::json::storage_ptr& storage,
                                     Integers integers) {
  auto state = std::make_unique<ValueParser>();
  PieceParser<ValueHandler>& parser = state->parser;
  parser.handler().reset(storage, integers);
  Result<Value> value = [&]() -> Result<Value> {
    try {
      parser.write(text);
      if (Result<void> finished = parser.finish(); !finished) {
        return finished.error();
      }
      return parser.handler().release();
    } catch (const std::bad_alloc&) {
      return fail("out of memory while reading json");
    } catch (const std::exception& exception) {
      return fail(fmt::format("cannot read json: {}", exception.what()));
    }
  }();
  if (value) return std::move(*value);
  // Only the parser's own refusals, short of its limits, say the text is
  // not JSON; running out of memory says nothing of the text.
  const ReadFault fault = parser.error() && !isBeyondLimits(parser.error())
                              ? ReadFault::notJson
                              : ReadFault::cannotHold;
  return ReadFailure{fault, std::move(value).error(), parser.errorOffset()};
}

}  // namespace

Result<Value> readJson(std::string_view text) {
  return readJson(text, boost::json::storage_ptr());
}

Result<Value> readJson(std::string_view text,
                       boost::json::storage_ptr storage) {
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
