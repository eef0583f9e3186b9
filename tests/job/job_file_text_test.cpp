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
  if (!job) return "failure: " + job.error().text;
  std::string data;
  EXPECT_TRUE(json::writeCompact(data, job->data));
  std::string text = job->url + "|" + job->method + "|" +
                     std::to_string(job->ssl) + "|" + job->login + "|" +
                     job->password + "|" + std::to_string(job->basicAuth) +
                     "|" + std::to_string(job->connPool) + "|" +
                     std::to_string(job->origResp) + "|" + data;
  for (const transport::HttpHeader& header : job->headers) {
    text += "|" + header.name + "=" + header.value;
  }
  for (const std::string& entry : job->errlist) text += "|" + entry;
  return text;
}

// Decoding the text directly is what reading it from a file does, failures
// and the file's name in them included.
TEST(DecodeJobText, DecodesAsReadingTheFileDoes) {
  const std::string_view texts[] = {
      R"({"url": "h/x", "METHOD": "post", "ssl": true, "connPool": 3.5,
          "headers": {"a": "b"}, "login": "l", "password": "p",
          "basicAuth": true, "origResp": false, "errlist": ["429"],
          "data": [{"n": 1}, 2]})",
      R"({"Url": "a", "url": "b", "data": {"one": 1}})",
      "",
      "{\"url\": ",
      "[]",
      R"({"headers": {"a": 1}})",
      R"({"connPool": "10"})",
      "{\"data\": [1,]}",
  };
  test::TempFolder temp;
  const fs::path path = temp.path() / jobFileName;
  for (std::string_view text : texts) {
    {
      std::ofstream file(path, std::ios::binary | std::ios::trunc);
      file << text;
    }
    EXPECT_EQ(describe(decodeJobText(text, path)), describe(openJSON(path)))
        << text;
  }
}

}  // namespace
}  // namespace jsonbatch::job
