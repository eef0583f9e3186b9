#pragma once

// How failure texts name the kind of a value that a text read kept (Kind of
// json/text_reader.h): in the words they use for a decoded value, which
// base/json_kind.h holds.

#include <boost/json/kind.hpp>
#include <string_view>

#include "base/json_kind.h"
#include "json/text_reader.h"

namespace jsonbatch::json {

// The decoded value's kind that `kind` stands for; a number is a double, as
// every number our reader decodes is.
constexpr boost::json::kind valueKind(Kind kind) {
  switch (kind) {
    case Kind::null:
      return boost::json::kind::null;
    case Kind::boolean:
      return boost::json::kind::bool_;
    case Kind::number:
      return boost::json::kind::double_;
    case Kind::string:
      return boost::json::kind::string;
    case Kind::list:
      return boost::json::kind::array;
    case Kind::object:
      return boost::json::kind::object;
  }
  return boost::json::kind::null;
}

// "a list", "a string", "a number", "a boolean", "null", "an object".
constexpr std::string_view kindName(Kind kind) {
  return jsonbatch::kindName(valueKind(kind));
}

}  // namespace jsonbatch::json
