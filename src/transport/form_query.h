#pragma once

// The query of a GET request, read and written as form fields.
//
// Reading is forgiving, as a server would be: a piece holding ";" or a bad
// %XX escape is dropped rather than failing the whole request. Writing gives
// one text for each list of fields whatever its order, so that equal
// requests always go out byte for byte the same.

#include <string>
#include <string_view>
#include <vector>

namespace jsonbatch::transport {

struct FormField {
  std::string name;
  std::string value;
};

// Splits on "&" and decodes each "name=value" piece ("+" is a space, %XX a
// byte). Empty pieces are skipped; a piece without "=" is a name with an
// empty value.
std::vector<FormField> decodeQuery(std::string_view query);

// Appends `text` form-encoded: A-Z a-z 0-9 - _ . ~ as they are, a space as
// "+", every other byte as %XX in upper-case hex.
void appendFormEncoded(std::string& out, std::string_view text);

// "name=value" pairs joined by "&", names in byte order; the values of one
// name keep their order.
std::string encodeQuery(std::vector<FormField> fields);

}  // namespace jsonbatch::transport
