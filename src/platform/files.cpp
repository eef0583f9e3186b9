#include "platform/files.h"

#include <cstdio>
#include <cstdlib>

namespace jsonbatch::platform {

void throw_exception_from_error(const WalkFailure& failure,
                                const boost::source_location& where) {
  // Reaching this is a programming error; stop loudly rather than throw
  // through code that reports failures as values.
  std::fprintf(stderr, "unchecked walk used as a folder at %s:%u: %s\n",
               where.file_name(), where.line(), failure.reason.c_str());
  std::abort();
}

bool failedAsMissing(const Failure& failure) {
  return failure.text.starts_with("remove ") &&
         failure.text.ends_with(": no such file or directory");
}

void throw_exception_from_error(const LockFailure& failure,
                                const boost::source_location& where) {
  jsonbatch::throw_exception_from_error(failure.failure, where);
}

}  // namespace jsonbatch::platform
