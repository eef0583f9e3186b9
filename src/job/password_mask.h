#pragma once

// What is shown of a job file that is not JSON: its failure holds the text,
// and goes to the error log and the console. Secrets are kept out of it, and
// a large text is shown in part.

#include <cstddef>
#include <cstdint>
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

// Texts up to this size are shown whole.
inline constexpr std::size_t kShownWhole = std::size_t{64} << 10;

// `text`, which the reader found not to be JSON first at the byte
// `faultAt`, as its failure shows it, its secrets masked: whole up to
// kShownWhole bytes; past that its start and the bytes around the fault,
// each gap a line "[... N bytes left out ...]", and a last line with the
// text's size and `words`, the reader's own for the fault.
std::string shownJobText(std::string_view text, std::uint64_t faultAt,
                         std::string_view words);

}  // namespace jsonbatch::job
