#pragma once

// Decodes JSON text into a Value, keeping the rules stated in json/value.h.
//
// The text must be exactly one JSON value with nothing but white space
// around it. Every number becomes the double nearest to its literal; a number
// too large for a double is a failure, one too small becomes a zero of the
// same sign. Bytes of a string that are not valid UTF-8, and escaped lone
// surrogates, become U+FFFD. Nesting deeper than maxJsonDepth is a failure,
// but only once the whole text has proved to be JSON: a deeper text that is
// not fails as any text that is not JSON does, where it is wrong. A
// failure's text names what is wrong and its byte offset (from 0): for a
// text that is not JSON, that of its first byte that no JSON text has
// there, or its end (json/tokenizer.h).

#include <boost/json/storage_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/failure.h"
#include "json/value.h"

namespace jsonbatch::json {

// Destroying a value recurses once per level (unless its storage is a
// caller's monotonic resource, see below): a value this deep takes about
// 1 MB of stack in an optimised build and 5 MB in a debug build under
// AddressSanitizer, so read and release it on a thread with that much.
inline constexpr std::size_t maxJsonDepth = 10000;

Result<Value> readJson(std::string_view text);

// Builds the value in `storage`. Decoding is fastest with a
// boost::json::monotonic_resource held by the caller and passed by address
// (not shared), which also makes destroying the value free; the resource
// must then outlive the value.
Result<Value> readJson(std::string_view text,
                       const boost::json::storage_ptr& storage);

// What kind of text a read refused.
enum class ReadFault {
  // Not exactly one JSON value (RFC 8259) with only white space around it.
  notJson,
  // JSON, but more than a Value holds: a number beyond the range of a
  // double, nesting deeper than maxJsonDepth, or more than memory allows.
  // A text that is both too deep and not JSON is notJson.
  cannotHold,
};

// A failed read: what kind of text it refused, and the words readJson
// gives for it.
struct ReadFailure {
  ReadFault fault = ReadFault::notJson;
  Failure failure;
  // For notJson, where the text is first wrong: the byte offset (from 0)
  // that the words name.
  std::uint64_t offset = 0;
};

// Our code never asks a failed read for its value; see the hook for Failure.
[[noreturn]] void throw_exception_from_error(
    const ReadFailure& failure, const boost::source_location& where);

// Reads a text that a record is decoded from, as readJson does, with two
// differences. A member of the top-level object whose value is an integer
// literal (no fraction, no exponent) within the signed 64-bit range holds
// it as an int64, so that an integer field can refuse 10.0 and 1e2; deeper
// values and everything else are doubles as always. And a failure says what
// kind of text was refused.
Result<Value, ReadFailure> readJsonRecord(std::string_view text);

}  // namespace jsonbatch::json
