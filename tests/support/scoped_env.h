#pragma once

#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>

namespace jsonbatch::test {

// Sets an environment variable for the life of the object, then puts back
// what was there. Children started meanwhile inherit the new value; TMPDIR
// set this way keeps the program's fallback log inside a test's own folder.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value)
      : name_(std::move(name)) {
    if (const char* old = getenv(name_.c_str())) old_ = old;
    setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace jsonbatch::test
