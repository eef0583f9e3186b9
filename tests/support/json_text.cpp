/*
 * Carries tests between JSON text and values through the program's own reader and writer.
 * parseJson is for text that has to read, while readOutcome turns a failure into text, so that a
 * test can expect one.
 */
#include "support/json_text.h"

#include <gtest/gtest.h>

#include <utility>

#include "json/reader.h"
#include "json/writer.h"

namespace jsonbatch::test {

json::Value parseJson(std::string_view text) {
  Result<json::Value> value = json::readJson(text);
  EXPECT_TRUE(value) << (value ? "" : value.error().text) << "\n" << text;
  return value ? std::move(*value) : json::Value();
}

std::string readOutcome(const Result<json::Value>& value) {
  if (!value) return "failure: " + value.error().text;
  std::string text;
  const Result<void> written = json::writeCompact(text, *value);
  return written ? text : "unwritable: " + written.error().text;
}

std::string repeated(std::size_t times, std::string_view part) {
  std::string text;
  // Reserves the whole length once, so long texts grow without reallocation.
  text.reserve(times * part.size());
  for (std::size_t i = 0; i < times; ++i) text += part;
  return text;
}

}  // namespace jsonbatch::test
