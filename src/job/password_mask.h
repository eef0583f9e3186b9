#pragma once

// Passwords kept out of what is shown of a job file.

#include <string>
#include <string_view>

namespace jsonbatch::job {

// `text` with the value of every "password" member (its name in any letter
// case) shown as "***": a job file that is not JSON is shown whole in its
// failure, which goes to the error log and the console. The text need not
// parse; a scan of its quoted strings finds the members.
std::string maskPasswords(std::string_view text);

}  // namespace jsonbatch::job
