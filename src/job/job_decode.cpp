#include "job/job_decode.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/ascii.h"
#include "base/json_kind.h"
#include "job/caseless_names.h"

namespace jsonbatch::job {

namespace {

std::string_view kindOf(const json::Value& value) {
  return kindName(value.kind());
}

std::optional<double> numberOf(const json::Value& value) {
  if (value.is_int64()) return static_cast<double>(value.get_int64());
  if (value.is_double()) return value.get_double();
  return std::nullopt;
}

// A value as failure texts show it: a text quoted, other kinds by kind.
std::string kindPhrase(const json::Value& value) {
  if (value.is_string()) {
    const json::String& text = value.get_string();
    constexpr std::size_t kShown = 40;
    const std::string_view shown(text.data(),
                                 std::min<std::size_t>(text.size(), kShown));
    return fmt::format("\"{}{}\"", shown, text.size() > kShown ? "..." : "");
  }
  if (value.is_number()) {
    return fmt::format("{}", numberOf(value).value_or(0.0));
  }
  return std::string(kindOf(value));
}

// "100/min", "5/s", "3600 / hour": requests a second, or none for any
// other text.
std::optional<double> rateOfText(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view count = ascii::trim(text.substr(0, slash));
  const std::string unit =
      ascii::lowerCase(ascii::trim(text.substr(slash + 1)));
  double requests = 0;
  const auto [end, error] =
      std::from_chars(count.data(), count.data() + count.size(), requests);
  if (error != std::errc() || end != count.data() + count.size() ||
      count.empty()) {
    return std::nullopt;
  }
  if (unit == "s" || unit == "sec" || unit == "second") return requests;
  if (unit == "min" || unit == "minute") return requests / 60;
  if (unit == "h" || unit == "hour") return requests / 3600;
  return std::nullopt;
}

// Decodes one member's value, which is not null, into its field; `name` is
// the field's member name, for failure texts.
struct Decoder {
  std::string_view name;

  Failure wrongKind(std::string_view expected, std::string_view found) const {
    return fail(
        fmt::format("\"{}\" must be {}, not {}", name, expected, found));
  }

  Result<void> operator()(json::Value& value, std::string& target) const {
    if (!value.is_string()) return wrongKind("a string", kindOf(value));
    const json::String& text = value.get_string();
    target.assign(text.data(), text.size());
    return {};
  }

  // The reader leaves integer literals of the job's members exact (see
  // readJsonRecord), which is what tells 10 from 10.0 and 1e2 here.
  Result<void> operator()(json::Value& value, std::int64_t& target) const {
    constexpr std::string_view expected = "a signed 64-bit integer";
    if (value.is_int64()) {
      target = value.get_int64();
      return {};
    }
    if (!value.is_number()) return wrongKind(expected, kindOf(value));
    const double number = value.to_number<double>();
    // A literal just below -2^63 reads as -2^63 itself; -2^63 written as an
    // integer would have come as one.
    const bool within = number > -0x1p63 && number < 0x1p63;
    return wrongKind(expected, within
                                   ? "a number with a fraction or an exponent"
                                   : "a number beyond its range");
  }

  Result<void> operator()(json::Value& value,
                          std::vector<std::string>& target) const {
    constexpr std::string_view expected = "a list of strings";
    if (!value.is_array()) return wrongKind(expected, kindOf(value));
    std::vector<std::string> texts;
    texts.reserve(value.get_array().size());
    for (const json::Value& element : value.get_array()) {
      if (element.is_null()) {
        texts.emplace_back();
      } else if (element.is_string()) {
        const json::String& text = element.get_string();
        texts.emplace_back(text.data(), text.size());
      } else {
        return wrongKind(expected,
                         fmt::format("a list holding {}", kindOf(element)));
      }
    }
    target = std::move(texts);
    return {};
  }

  Result<void> operator()(json::Value& value,
                          std::map<std::string, std::string>& target) const {
    constexpr std::string_view expected = "an object of strings";
    if (!value.is_object()) return wrongKind(expected, kindOf(value));
    std::map<std::string, std::string> texts;
    for (const auto& member : value.get_object()) {
      const json::Value& text = member.value();
      if (!text.is_null() && !text.is_string()) {
        return wrongKind(expected,
                         fmt::format("an object holding {}", kindOf(text)));
      }
      const std::string_view header = member.key();
      std::string& entry = texts[std::string(header)];
      if (text.is_string()) {
        entry.assign(text.get_string().data(), text.get_string().size());
      }
    }
    target = std::move(texts);
    return {};
  }

  Result<void> operator()(json::Value& value, bool& target) const {
    if (!value.is_bool()) return wrongKind("a boolean", kindOf(value));
    target = value.get_bool();
    return {};
  }

  // A count of at least one.
  Result<void> operator()(json::Value& value,
                          std::optional<std::int64_t>& target) const {
    constexpr std::string_view expected = "a positive integer";
    if (value.is_int64() && value.get_int64() >= 1) {
      target = value.get_int64();
      return {};
    }
    if (value.is_int64()) {
      return wrongKind(expected, fmt::format("{}", value.get_int64()));
    }
    if (value.is_number()) {
      return wrongKind(expected, "a number with a fraction or an exponent");
    }
    return wrongKind(expected, kindPhrase(value));
  }

  // A number of seconds: of a wait, and so never negative.
  Result<void> operator()(json::Value& value,
                          std::optional<double>& target) const {
    const std::optional<double> seconds = numberOf(value);
    if (!seconds || !(*seconds >= 0)) {
      return fail(fmt::format(
          "\"{}\" must be a number of seconds, not {}", name,
          seconds ? fmt::format("{}", *seconds) : kindPhrase(value)));
    }
    target = *seconds;
    return {};
  }

  // Requests a second: a number, or a text as API documents state a
  // limit, "100/min" (units s, sec, second, min, minute, h, hour).
  Result<void> operator()(json::Value& value, double& target) const {
    std::optional<double> rate = numberOf(value);
    if (!rate && value.is_string()) {
      const json::String& text = value.get_string();
      rate = rateOfText(std::string_view(text.data(), text.size()));
    }
    if (!rate || !(*rate > 0) || !std::isfinite(*rate)) {
      return fail(fmt::format(
          "\"{}\" must be a positive number of requests a second, or a "
          "text such as \"100/min\", not {}",
          name, rate ? fmt::format("{}", *rate) : kindPhrase(value)));
    }
    target = *rate;
    return {};
  }

  // The request list can be very large: its nodes change owner, none is
  // copied. Both values use the default memory resource, which is what
  // makes the move assignment a transfer rather than a copy.
  Result<void> operator()(json::Value& value, json::Value& target) const {
    if (value.is_int64()) {
      // Exact for the integer field only; any other value is a double.
      target = static_cast<double>(value.get_int64());
    } else {
      target = std::move(value);
    }
    return {};
  }
};

using Target = std::variant<
    std::string jsonStruct::*, json::Value jsonStruct::*,
    std::int64_t jsonStruct::*, std::vector<std::string> jsonStruct::*,
    std::map<std::string, std::string> jsonStruct::*, double jsonStruct::*,
    bool jsonStruct::*, std::optional<std::int64_t> jsonStruct::*,
    std::optional<double> jsonStruct::*>;

struct Field {
  std::string_view name;
  Target target;
};

const std::array<Field, 15> kFields = {{
    {"base_Url", &jsonStruct::BaseURL},
    {"url", &jsonStruct::Url},
    {"ssl", &jsonStruct::Ssl},
    {"origResp", &jsonStruct::OrigResp},
    {"login", &jsonStruct::Login},
    {"password", &jsonStruct::Password},
    {"method", &jsonStruct::Method},
    {"connPool", &jsonStruct::ConnPool},
    {"errlist", &jsonStruct::Errlist},
    {"headers", &jsonStruct::Headers},
    {"data", &jsonStruct::Data},
    {"maxRate", &jsonStruct::MaxRate},
    {"adaptive", &jsonStruct::Adaptive},
    {"maxTries", &jsonStruct::MaxTries},
    {"maxWait", &jsonStruct::MaxWait},
}};

constexpr std::size_t kNoField = kFields.size();

std::size_t fieldOf(std::string_view name) {
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (sameIgnoringCase(name, kFields[i].name)) return i;
  }
  return kNoField;
}

}  // namespace

Result<jsonStruct> decodeJob(json::Value& top) {
  jsonStruct job;
  if (top.is_null()) return job;
  if (!top.is_object()) {
    return fail(fmt::format("the job must be an object, not {}", kindOf(top)));
  }
  json::Object& members = top.get_object();

  // The member each field takes: the one spelt exactly as the field,
  // otherwise the last one whose name matches it.
  struct Choice {
    const json::Value* value = nullptr;
    bool exact = false;
  };
  std::array<Choice, kFields.size()> chosen{};
  for (const auto& member : members) {
    const std::string_view name = member.key();
    const std::size_t field = fieldOf(name);
    if (field == kNoField) {
      job.unknownMembers.emplace_back(name);
      continue;
    }
    const bool exact = name == kFields[field].name;
    if (exact || !chosen[field].exact) chosen[field] = {&member.value(), exact};
  }

  // Every matching member is decoded, in the file's order, so that one of
  // the wrong kind fails even when another takes effect; those that do not
  // take effect go to a record thrown away.
  jsonStruct unused;
  for (auto& member : members) {
    const std::size_t field = fieldOf(member.key());
    json::Value& value = member.value();
    if (field == kNoField || value.is_null()) continue;
    jsonStruct& record = chosen[field].value == &value ? job : unused;
    const Decoder decode{kFields[field].name};
    Result<void> decoded =
        std::visit([&](auto pointer) { return decode(value, record.*pointer); },
                   kFields[field].target);
    if (!decoded) return decoded.error();
  }
  return job;
}

}  // namespace jsonbatch::job
