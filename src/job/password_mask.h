#pragma once

// What is shown of a job file that is not JSON: its failure holds the text,
// and goes to the error log and the console. Secrets are kept out of it.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace jsonbatch::job {

// Where one secret lies in a text: the bytes [begin, end).
struct Secret {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The secrets of `text`, in order and apart: the value of every "password"
// member, every value inside a "headers" member (the names kept), and the
// user information of a "base_Url" member's address ("user:pass" of
// "user:pass@host", up to its last "@"), member names in any letter case.
// The text need not parse; a scan of its quoted strings finds the members,
// and a string cut short ends with the text.
std::vector<Secret> findSecrets(std::string_view text);

// The bytes [from, to) of `text`, each of `secrets` (findSecrets(text)), or
// the part of one that lies there, shown as "***".
std::string maskSecrets(std::string_view text, std::span<const Secret> secrets,
                        std::size_t from, std::size_t to);

// `text` whole with its secrets shown as "***".
std::string maskSecrets(std::string_view text);

}  // namespace jsonbatch::job
