/*
 * Builds the texts that failures carry, as plain values for the caller to return, and ends the
 * process when a failed result is used as a value.
 */
#include "base/failure.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "base/ascii.h"

namespace jsonbatch {

void throw_exception_from_error(const Failure& failure,
                                const boost::source_location& where) {
  // Reaching this is a programming error; stop loudly rather than throw
  // through code that reports failures as values.
  std::fprintf(stderr, "unchecked failure used as a value at %s:%u: %s\n",
               where.file_name(), where.line(), failure.text.c_str());
  std::abort();
}

Failure errWrap(const Failure& err, std::string_view fnc,
                std::string_view desc) {
  std::string text;
  // The 20 covers the 17 fixed characters added below, so the appends need no second allocation.
  text.reserve(err.text.size() + fnc.size() + desc.size() + 20);
  text += err.text;
  text += "\n (func: ";
  text += fnc;
  text += " desc: ";
  text += desc;
  text += ')';
  return Failure{std::move(text)};
}

std::string errnoText(int error) {
  // Lowers ASCII letters only, so the bytes of a localized message stay intact; "No such file"
  // becomes "no such file".
  return ascii::lowerCase(
      std::error_code(error, std::generic_category()).message());
}

Failure fileFailure(std::string_view step, const std::filesystem::path& path,
                    int error) {
  // `error` came by value, so the formatting here cannot disturb it as it could errno.
  return fail(fmt::format("{} {}: {}", step, path.string(), errnoText(error)));
}

}  // namespace jsonbatch
