/*
 * Checks that decodeJobText gives the same outcome for a text as openJSON does for a file holding
 * it. Each sample is written to one file in a temporary folder, and describe turns both results
 * into strings to compare. No expected values are spelled out, so this shows agreement, not
 * correctness.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <string_view>

#include "job/job_file.h"
#include "json/writer.h"
#include "support/temp_folder.h"

namespace jsonbatch::job {
namespace {

namespace fs = std::filesystem;

// Everything a decoded job holds, as one text, so that two decodings can be
// compared whole.
std::string describe(const Result<jsonStruct>& job) {
  // The error text is part of the comparison, so both ways must fail with the same reason and
  // context.
  if (!job) return "failure: " + job.error().text;
  std::string text = job->BaseURL + "|" + job->Url + "|" + job->Login + "|" +
                     job->Password + "|" + job->Method + "|" +
                     std::to_string(job->ConnPool);
  for (const json::Value* value : {&job->Ssl, &job->OrigResp, &job->Data}) {
    text += "|";
    EXPECT_TRUE(json::writeCompact(text, *value).has_value());
  }
  for (const auto& [name, value] : job->Headers) {
    text += "|" + name + "=" + value;
  }
  for (const std::string& entry : job->Errlist) text += "|" + entry;
  return text;
}

// Decoding the text directly is what reading it from a file does, failures
// included.
TEST(DecodeJobText, DecodesAsReadingTheFileDoes) {
  const std::string_view texts[] = {
      R"({"base_Url": "h", "url": "/x", "METHOD": "post", "ssl": "false",
          "connPool": 3, "headers": {"a": "b", "c": null}, "login": "l",
          "password": "p", "origResp": true, "errlist": ["429", null],
          "data": [{"n": 1}, 2]})",
      R"({"Url": "a", "url": "b", "data": "{}"})",
      "null",
      "",
      "{\"url\": ",
      "[]",
      R"({"headers": {"a": 1}})",
      R"({"connPool": "10"})",
      R"({"connPool": 1e400})",
      "{\"data\": [1,]}",
  };
  test::TempFolder temp;
  for (std::string_view text : texts) {
    {
      // The block closes the file, and so flushes it, before openJSON reads it. Truncating matters
      // because the samples share one path: "null" follows a longer text.
      std::ofstream file(temp.path() / jobFileName,
                         std::ios::binary | std::ios::trunc);
      file << text;
    }
    EXPECT_EQ(describe(decodeJobText(text)),
              describe(openJSON(temp.path(), jobFileName)))
        << text;
  }
}

}  // namespace
}  // namespace jsonbatch::job
