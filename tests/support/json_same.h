#pragma once

// Compares two values as our reader's rules define them: numbers by their
// bits, so that -0 differs from 0, and objects by names regardless of order.
// Iterative, so that 10,000 levels need no deep stack. Header-only, so that
// the fuzz targets can use it without the test support library.

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/compact_text.h"
#include "json/value.h"
#include "json/writer.h"

namespace jsonbatch::test {

// Where the first difference is, e.g. "/a/0", or nothing when the values are
// the same.
inline std::string jsonDifference(const json::Value& left,
                                  const json::Value& right) {
  struct Pending {
    const json::Value* left;
    const json::Value* right;
    std::string path;
  };
  std::vector<Pending> pending{{&left, &right, ""}};
  while (!pending.empty()) {
    Pending at = std::move(pending.back());
    pending.pop_back();
    const json::Value& a = *at.left;
    const json::Value& b = *at.right;
    const std::string where = at.path.empty() ? "/" : at.path;
    if (a.kind() != b.kind()) return where + ": kinds differ";
    switch (a.kind()) {
      case boost::json::kind::null:
        break;
      case boost::json::kind::bool_:
        if (a.get_bool() != b.get_bool()) return where + ": booleans differ";
        break;
      case boost::json::kind::double_:
        if (std::bit_cast<std::uint64_t>(a.get_double()) !=
            std::bit_cast<std::uint64_t>(b.get_double())) {
          return where + ": numbers differ";
        }
        break;
      case boost::json::kind::int64:
        if (a.get_int64() != b.get_int64()) return where + ": numbers differ";
        break;
      case boost::json::kind::uint64:
        if (a.get_uint64() != b.get_uint64()) return where + ": numbers differ";
        break;
      case boost::json::kind::string:
        if (a.get_string() != b.get_string()) return where + ": strings differ";
        break;
      case boost::json::kind::array: {
        const json::Array& x = a.get_array();
        const json::Array& y = b.get_array();
        if (x.size() != y.size()) return where + ": sizes differ";
        for (std::size_t i = 0; i < x.size(); ++i) {
          pending.push_back({&x[i], &y[i], at.path + "/" + std::to_string(i)});
        }
        break;
      }
      case boost::json::kind::object: {
        const json::Object& x = a.get_object();
        const json::Object& y = b.get_object();
        if (x.size() != y.size()) return where + ": sizes differ";
        for (const auto& member : x) {
          const std::string path = at.path + "/" + std::string(member.key());
          const json::Value* other = y.if_contains(member.key());
          if (other == nullptr) return path + ": missing";
          pending.push_back({&member.value(), other, path});
        }
        break;
      }
    }
  }
  return {};
}

// `compact` indented as result.json indents a value `level` levels deep.
inline std::string indentedText(std::string_view compact,
                                std::size_t level = 0) {
  std::string out;
  json::Indenter indenter([&](std::string_view chunk) { out.append(chunk); });
  indenter.setLevel(level);
  indenter.take(compact);
  indenter.flush();
  return out;
}

// `value` written compact and indented as indentedText does; a failure's
// text where it has no JSON form.
inline std::string indentedJson(const json::Value& value,
                                std::size_t level = 0) {
  std::string compact;
  const Result<void> written = json::writeCompact(compact, value);
  if (!written) return "unwritable: " + written.error().text;
  return indentedText(compact, level);
}

}  // namespace jsonbatch::test
