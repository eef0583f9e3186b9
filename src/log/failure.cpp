#include "log/failure.h"

#include <cstdio>
#include <cstdlib>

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
  text.reserve(err.text.size() + fnc.size() + desc.size() + 20);
  text += err.text;
  text += "\n (func: ";
  text += fnc;
  text += " desc: ";
  text += desc;
  text += ')';
  return Failure{std::move(text)};
}

}  // namespace jsonbatch
