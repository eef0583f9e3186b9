#include "support/json_text.h"

#include <gtest/gtest.h>

#include <utility>

#include "json/reader.h"

namespace jsonbatch::test {

json::Value parseJson(std::string_view text) {
  Result<json::Value> value = json::readJson(text);
  EXPECT_TRUE(value) << (value ? "" : value.error().text) << "\n" << text;
  return value ? std::move(*value) : json::Value();
}

}  // namespace jsonbatch::test
