#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>
#include <concepts>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace jsonbatch {

// A failure is a value: the text a user or a log will read.
struct Failure {
  Failure() = default;
  // Takes exactly a string, so that a value merely convertible to text (a
  // path, say) is never mistaken for a failure when a result is built from it.
  // The constraint keeps it from standing in for the copy and move
  // constructors, which clang-tidy 14 does not see.
  template <class Text>
  requires std::same_as<std::remove_cvref_t<Text>, std::string>
  // NOLINTNEXTLINE(bugprone-forwarding-reference-overload)
  explicit Failure(Text&& failureText)
      : text(std::forward<Text>(failureText)) {}

  std::string text;
};

// Our code tests results right after each call and never asks a failed result
// for its value; this hook exists because the result type needs one.
[[noreturn]] void throw_exception_from_error(
    const Failure& failure, const boost::source_location& where);

// A value, or the failure in its place. Where callers act on what kind of
// failure it was, the error is a struct of that routine's own that holds
// the kind beside the Failure.
template <class T, class Error = Failure>
using Result = boost::system::result<T, Error>;

inline Failure fail(std::string text) { return Failure{std::move(text)}; }

// A new failure whose text is err's followed by one context line naming the
// routine that met it and the statement that failed:
//   err.text + "\n (func: " + fnc + " desc: " + desc + ")"
// Wrapping again appends another line, so the innermost cause reads first.
Failure errWrap(const Failure& err, std::string_view fnc,
                std::string_view desc);

// The C library's text for the errno value `error`, in lower case, as every
// failure text that names a file reads it.
std::string errnoText(int error);

// "STEP PATH: reason", the reason being errnoText(error).
Failure fileFailure(std::string_view step, const std::filesystem::path& path,
                    int error);

}  // namespace jsonbatch
