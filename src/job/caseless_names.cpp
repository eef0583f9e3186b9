/*
 * Compares a name with a field in one walk, taking one, two or three bytes of the name for each
 * field letter.
 */
#include "job/caseless_names.h"

#include "base/ascii.h"

namespace jsonbatch::job {

bool sameIgnoringCase(std::string_view name, std::string_view field) {
  std::size_t at = 0;
  for (const char letter : field) {
    if (at == name.size()) return false;
    const char lower = ascii::toLower(letter);
    if (ascii::toLower(name[at]) == lower) {
      ++at;
    } else if (lower == 's' && name.substr(at, 2) == "\xC5\xBF") {
      at += 2;
    } else if (lower == 'k' && name.substr(at, 3) == "\xE2\x84\xAA") {
      at += 3;
    } else {
      return false;
    }
  }
  // Bytes left over mean no match: "urls" is not "url".
  return at == name.size();
}

}  // namespace jsonbatch::job
