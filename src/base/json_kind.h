#pragma once

// How failure texts name the kind of a JSON value: "a list", "a string",
// "a number", "a boolean", "null", "an object".

#include <boost/json/kind.hpp>
#include <string_view>

namespace jsonbatch {

constexpr std::string_view kindName(boost::json::kind kind) {
  switch (kind) {
    case boost::json::kind::array:
      return "a list";
    case boost::json::kind::string:
      return "a string";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "a number";
    case boost::json::kind::bool_:
      return "a boolean";
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::object:
      return "an object";
  }
  return "a value";
}

}  // namespace jsonbatch
