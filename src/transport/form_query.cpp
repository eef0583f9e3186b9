/*
 * Turns a query string into decoded name and value pairs, and writes such pairs back as a query
 * sorted by name. Reading splits before it decodes, so "%26" becomes an "&" inside a value rather
 * than a separator. Writing escapes both halves of a field, which keeps that true on the way back.
 */
#include "transport/form_query.h"

#include <algorithm>
#include <optional>

#include "base/ascii.h"

namespace jsonbatch::transport {

namespace {

// Nothing when an escape is not "%" and two hex digits.
std::optional<std::string> formDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // With "%4" at the end, 2 bytes are left and the text is refused before either digit is read
      // past the end.
      if (text.size() - i < 3) return std::nullopt;
      const int high = ascii::hexValue(text[i + 1]);
      const int low = ascii::hexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

bool keptAsIs(char c) {
  return ascii::isAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

}  // namespace

std::vector<FormField> decodeQuery(std::string_view query) {
  std::vector<FormField> fields;
  while (!query.empty()) {
    const std::size_t end = query.find('&');
    const std::string_view piece = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view()
                                          : query.substr(end + 1);
    // A ";" once separated fields too; guessing which way the sender meant
    // it could split a value, so the piece goes.
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    // Only the first "=" divides, so "a=b=c" gives "a" and "b=c".
    const std::size_t equals = piece.find('=');
    std::optional<std::string> name = formDecoded(piece.substr(0, equals));
    std::optional<std::string> value =
        equals == std::string_view::npos
            ? std::string()
            : formDecoded(piece.substr(equals + 1));
    if (!name || !value) continue;
    fields.push_back({std::move(*name), std::move(*value)});
  }
  return fields;
}

void appendFormEncoded(std::string& out, std::string_view text) {
  for (const char c : text) {
    if (keptAsIs(c)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      // Unsigned, since a negative char would keep its sign through the shift: 0xE9 must give 14
      // here.
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += ascii::hexDigit(byte >> 4, ascii::HexLetters::upper);
      out += ascii::hexDigit(byte, ascii::HexLetters::upper);
    }
  }
}

std::string encodeQuery(std::vector<FormField> fields) {
  // Must be stable, as only names are compared: b=2, a=1, b=1 becomes "a=1&b=2&b=1".
  std::stable_sort(
      fields.begin(), fields.end(),
      [](const FormField& a, const FormField& b) { return a.name < b.name; });
  std::string out;
  for (const FormField& field : fields) {
    // Empty only before the first field, since even a field with no name or value adds "=".
    if (!out.empty()) out += '&';
    appendFormEncoded(out, field.name);
    out += '=';
    appendFormEncoded(out, field.value);
  }
  return out;
}

}  // namespace jsonbatch::transport
