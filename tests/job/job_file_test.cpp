#include "job/job_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/reader.h"
#include "support/json_same.h"
#include "support/temp_folder.h"

namespace jsonbatch::job {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, std::string_view text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  ASSERT_TRUE(file.good()) << path;
}

std::string readFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

json::Value parsed(std::string_view text) {
  Result<json::Value> value = json::readJson(text);
  EXPECT_TRUE(value.has_value()) << text << ": " << value.error().text;
  return value ? std::move(*value) : json::Value();
}

// Decodes `text` as the job file of a fresh folder.
class JobText {
 public:
  Result<jsonStruct> open(std::string_view text) {
    writeFile(path(), text);
    return openJSON(path());
  }
  fs::path path() const { return temp_.path() / jobFileName; }

 private:
  test::TempFolder temp_;
};

jsonStruct decoded(std::string_view text) {
  JobText job;
  Result<jsonStruct> result = job.open(text);
  EXPECT_TRUE(result.has_value()) << text << ": " << result.error().text;
  return result ? std::move(*result) : jsonStruct();
}

// --- Reading the job file --------------------------------------------------

TEST(OpenJson, FailsNamingTheFileOrTheDecoderReason) {
  test::TempFolder temp;
  const fs::path missing = temp.path() / "missing" / jobFileName;
  const fs::path folder = temp.path() / "folder.json";
  fs::create_directory(folder);

  const struct {
    fs::path path;
    std::string expected;
  } cases[] = {
      {missing, "open " + missing.string() + ": no such file or directory"},
      {folder, "read " + folder.string() + ": is a directory"},
  };
  for (const auto& c : cases) {
    Result<jsonStruct> job = openJSON(c.path);
    ASSERT_FALSE(job.has_value()) << c.path;
    EXPECT_EQ(job.error().text, c.expected);
  }
}

struct BadText {
  std::string text;
  std::string expected;  // after "decode PATH: " when it starts with '"'
};

TEST(OpenJson, RefusesTextsThatAreNotAJob) {
  const BadText cases[] = {
      {"", "invalid JSON string: unexpected end of text at offset 0"},
      {"{\"url\": ", "invalid JSON string: unexpected end of text at offset 8"},
      {"{\"url\": 'a'}", "invalid JSON string: syntax error at offset 8"},
      {"\xEF\xBB\xBF{}",
       "invalid JSON string: unexpected byte-order mark at offset 0"},
      {"{} {}",
       "invalid JSON string: unexpected text after the value at "
       "offset 3"},
      {"[]", "the job must be an object, not a list"},
      {"\"{}\"", "the job must be an object, not a string"},
      {"null", "the job must be an object, not null"},
      {"1", "the job must be an object, not a number"},
      {R"({"url": 1})", R"("url" must be a string, not a number)"},
      {R"({"method": true})", R"("method" must be a string, not a boolean)"},
      {R"({"ssl": "true"})", R"("ssl" must be a boolean, not a string)"},
      {R"({"ssl": 1})", R"("ssl" must be a boolean, not a number)"},
      {R"({"headers": []})",
       R"("headers" must be an object of strings, not a list)"},
      {R"({"headers": "a: b"})",
       R"("headers" must be an object of strings, not a string)"},
      {R"({"headers": {"a": "b", "c": 1}})",
       R"("headers" must be an object of strings, not an object holding a number)"},
      {R"({"headers": {"a": null}})",
       R"("headers" must be an object of strings, not an object holding null)"},
      {R"({"login": {}})", R"("login" must be a string, not an object)"},
      {R"({"password": 12345})",
       R"("password" must be a string, not a number)"},
      {R"({"basicAuth": "yes"})",
       R"("basicAuth" must be a boolean, not a string)"},
      {R"({"connPool": "10"})", R"("connPool" must be a number, not a string)"},
      {R"({"connPool": [10]})", R"("connPool" must be a number, not a list)"},
      {R"({"origResp": 0})", R"("origResp" must be a boolean, not a number)"},
      {R"({"errlist": "429"})",
       R"("errlist" must be a list of strings, not a string)"},
      {R"({"errlist": ["429", 503]})",
       R"("errlist" must be a list of strings, not a list holding a number)"},
      {R"({"errlist": [[]]})",
       R"("errlist" must be a list of strings, not a list holding a list)"},
      // The message names the field, whatever case the member was written in.
      {R"({"URL": false})", R"("url" must be a string, not a boolean)"},
      {R"({"CONNPOOL": {}})", R"("connPool" must be a number, not an object)"},
  };
  for (const BadText& c : cases) {
    SCOPED_TRACE(c.text);
    JobText job;
    Result<jsonStruct> result = job.open(c.text);
    ASSERT_FALSE(result.has_value());
    const bool decoding = !c.expected.starts_with("invalid JSON string: ");
    EXPECT_EQ(result.error().text,
              decoding ? "decode " + job.path().string() + ": " + c.expected
                       : c.expected);
  }
}

TEST(OpenJson, DecodesEveryField) {
  const jsonStruct job = decoded(R"({
    "url": "example.com/api",
    "method": "post",
    "ssl": true,
    "headers": {"X-Zeta": "1", "accept": "application/json", "X-Alpha": ""},
    "login": "user",
    "password": "p\u00e4ss",
    "basicAuth": true,
    "connPool": 12.5,
    "origResp": true,
    "errlist": ["429", "", "timeout"],
    "data": [{"id": 1}, "two", null],
    "unknown": {"ignored": true}
  })");
  EXPECT_EQ(job.url, "example.com/api");
  EXPECT_EQ(job.method, "post");
  EXPECT_TRUE(job.ssl);
  // In the order written, names as written: never sorted or folded.
  ASSERT_EQ(job.headers.size(), 3u);
  EXPECT_EQ(job.headers[0].name, "X-Zeta");
  EXPECT_EQ(job.headers[0].value, "1");
  EXPECT_EQ(job.headers[1].name, "accept");
  EXPECT_EQ(job.headers[1].value, "application/json");
  EXPECT_EQ(job.headers[2].name, "X-Alpha");
  EXPECT_EQ(job.headers[2].value, "");
  EXPECT_EQ(job.login, "user");
  EXPECT_EQ(job.password, "p\xC3\xA4ss");
  EXPECT_TRUE(job.basicAuth);
  EXPECT_EQ(job.connPool, 12.5);
  EXPECT_TRUE(job.origResp);
  EXPECT_EQ(job.errlist, (std::vector<std::string>{"429", "", "timeout"}));
  EXPECT_EQ(
      test::jsonDifference(job.data, parsed(R"([{"id": 1}, "two", null])")),
      "");
}

TEST(OpenJson, NullOrMissingMembersKeepTheDefaults) {
  for (std::string_view text :
       {R"({})",
        R"({"url": null, "method": null, "ssl": null, "headers": null,
            "login": null, "password": null, "basicAuth": null,
            "connPool": null, "origResp": null, "errlist": null,
            "data": null})"}) {
    SCOPED_TRACE(text);
    const jsonStruct job = decoded(text);
    EXPECT_EQ(job.url, "");
    EXPECT_EQ(job.method, "");
    EXPECT_FALSE(job.ssl);
    EXPECT_TRUE(job.headers.empty());
    EXPECT_EQ(job.login, "");
    EXPECT_EQ(job.password, "");
    EXPECT_FALSE(job.basicAuth);
    EXPECT_EQ(job.connPool, 0);
    EXPECT_FALSE(job.origResp);
    EXPECT_TRUE(job.errlist.empty());
    EXPECT_TRUE(job.data.is_null());
  }
}

TEST(OpenJson, MatchesNamesInAnyCasePreferringTheExactSpelling) {
  const struct {
    std::string_view text;
    std::string_view url;
  } cases[] = {
      {R"({"URL": "a", "url": "b"})", "b"},
      {R"({"url": "b", "URL": "a"})", "b"},
      {R"({"URL": "a", "Url": "b"})", "b"},
      {R"({"Url": "b", "URL": "a"})", "a"},
      {R"({"uRl": "a"})", "a"},
      {R"({"url": "a", "url": "b"})", "b"},
      // A member that loses is not decoded, so its kind does not matter.
      {R"({"URL": 5, "url": "b"})", "b"},
      {R"({"url": "b", "Url": [], "URL": {}})", "b"},
      {R"({"url ": "a", " url": "b", "ur": "c"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decoded(c.text).url, c.url);
  }

  EXPECT_TRUE(decoded(R"({"BASICAUTH": true})").basicAuth);
  EXPECT_FALSE(decoded(R"({"basicAuth": false, "basicauth": true})").basicAuth);
  EXPECT_TRUE(decoded(R"({"basicauth": false, "BasicAuth": true})").basicAuth);
  EXPECT_EQ(decoded(R"({"ConnPool": 7, "connpool": 8})").connPool, 8);
  EXPECT_EQ(decoded(R"({"DATA": [1]})").data.as_array().size(), 1u);
  // Only ASCII letters fold: U+017F (long s) folds to "s" in Unicode.
  EXPECT_FALSE(decoded("{\"\xC5\xBF\x73l\": true}").ssl);
}

TEST(OpenJson, ReadsAFileLargerThanOneReadChunk) {
  const std::string big(300000, 'x');
  const jsonStruct job =
      decoded(R"({"data": [")" + big + R"("], "url": "end"})");
  ASSERT_TRUE(job.data.is_array());
  EXPECT_EQ(job.data.as_array().at(0).as_string(), big);
  EXPECT_EQ(job.url, "end");
}

// --- Settings --------------------------------------------------------------

jsonStruct withData(json::Value data) {
  jsonStruct job;
  job.data = std::move(data);
  return job;
}

JobSettings settingsOf(jsonStruct job) {
  Result<JobSettings> settings = jobSettings(std::move(job));
  EXPECT_TRUE(settings.has_value()) << settings.error().text;
  return settings ? std::move(*settings) : JobSettings();
}

TEST(JobSettings, SettlesTheSchemeBySsl) {
  const struct {
    std::string url;
    bool ssl;
    std::string_view expected;
  } cases[] = {
      {"example.com/x", false, "http://example.com/x"},
      {"example.com/x", true, "https://example.com/x"},
      {"127.0.0.1:8080", true, "https://127.0.0.1:8080"},
      {"http://example.com", true, "http://example.com"},
      {"https://example.com", false, "https://example.com"},
      {"HTTP://example.com", true, "HTTP://example.com"},
      {"ftp://example.com", false, "ftp://example.com"},
      {"example.com/?next=http://other", true,
       "example.com/?next=http://other"},
      {"", false, "http://"},
      {"", true, "https://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    jsonStruct job = withData(json::Array{});
    job.url = c.url;
    job.ssl = c.ssl;
    EXPECT_EQ(settingsOf(std::move(job)).url, c.expected);
  }
}

TEST(JobSettings, UpperCasesTheMethodInAscii) {
  const struct {
    std::string_view method;
    std::string_view expected;
  } cases[] = {
      {"get", "GET"},
      {"Post", "POST"},
      {"PUT", "PUT"},
      {"", ""},
      {"g\xC3\xA9t", "G\xC3\xA9T"},
      {"x-y_1", "X-Y_1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    jsonStruct job = withData(json::Array{});
    job.method = c.method;
    EXPECT_EQ(settingsOf(std::move(job)).method, c.expected);
  }
}

TEST(JobSettings, BoundsTheConcurrencyLimit) {
  const struct {
    double connPool;
    int expected;
  } cases[] = {
      {0, defaultConnPool},
      {-0.0, defaultConnPool},
      {0.5, defaultConnPool},
      {0.999, defaultConnPool},
      {1, 1},
      {7.9, 7},
      {50, 50},
      {99999.99, 99999},
      {100000, 100000},
      {100000.5, 100000},
      {100001, 100000},
      {1e300, 100000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connPool);
    jsonStruct job = withData(json::Array{});
    job.connPool = c.connPool;
    EXPECT_EQ(settingsOf(std::move(job)).connPool, c.expected);
  }

  const struct {
    double connPool;
    std::string_view expected;
  } negative[] = {
      {-1, "connPool must not be negative: -1"},
      {-0.5, "connPool must not be negative: -0.5"},
      {-1e300, "connPool must not be negative: -1e+300"},
  };
  for (const auto& c : negative) {
    jsonStruct job = withData(json::Array{});
    job.connPool = c.connPool;
    Result<JobSettings> settings = jobSettings(std::move(job));
    ASSERT_FALSE(settings.has_value());
    EXPECT_EQ(settings.error().text, c.expected);
  }
}

TEST(JobSettings, TakesTheRequestsFromData) {
  const struct {
    std::string_view data;
    std::vector<std::string_view> requests;
  } cases[] = {
      {R"([{"id": 1}, {"id": 2}, "three", 4, null, []])",
       {R"({"id": 1})", R"({"id": 2})", R"("three")", "4", "null", "[]"}},
      {R"({"id": 1, "list": [1, 2]})", {R"({"id": 1, "list": [1, 2]})"}},
      {R"({})", {"{}"}},
      {R"([])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    const JobSettings settings = settingsOf(withData(parsed(c.data)));
    ASSERT_EQ(settings.requests.size(), c.requests.size());
    for (std::size_t i = 0; i < c.requests.size(); ++i) {
      EXPECT_EQ(
          test::jsonDifference(settings.requests[i], parsed(c.requests[i])), "")
          << i;
    }
  }

  const std::string noList =
      "Cannot read request from JSON \n func: callTessvan desc: \"data\" must "
      "be a list of requests or one request object";
  for (const json::Value& data :
       {json::Value(), json::Value("[]"), json::Value(1.0), json::Value(true),
        json::Value(false)}) {
    Result<JobSettings> settings = jobSettings(withData(data));
    ASSERT_FALSE(settings.has_value());
    EXPECT_EQ(settings.error().text, noList);
  }
  Result<JobSettings> missing = jobSettings(decoded(R"({"url": "a"})"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, noList);
}

// The request list may be huge: its elements must change owner, not be
// copied, all the way from the decoded file to the settings.
TEST(JobSettings, MovesTheRequestsWithoutCopying) {
  const std::string body(1000, 'b');
  jsonStruct listJob =
      decoded(R"({"data": [")" + body + R"(", {"k": ")" + body + R"("}]})");
  const char* firstBytes = listJob.data.as_array()[0].as_string().data();
  const json::Object* secondObject = &listJob.data.as_array()[1].as_object();
  const char* secondBytes = secondObject->at("k").as_string().data();
  const JobSettings fromList = settingsOf(std::move(listJob));
  ASSERT_EQ(fromList.requests.size(), 2u);
  EXPECT_EQ(fromList.requests[0].as_string().data(), firstBytes);
  EXPECT_EQ(fromList.requests[1].as_object().at("k").as_string().data(),
            secondBytes);

  jsonStruct objectJob = decoded(R"({"data": {"k": ")" + body + R"("}})");
  const char* objectBytes =
      objectJob.data.as_object().at("k").as_string().data();
  const JobSettings fromObject = settingsOf(std::move(objectJob));
  ASSERT_EQ(fromObject.requests.size(), 1u);
  EXPECT_EQ(fromObject.requests[0].as_object().at("k").as_string().data(),
            objectBytes);
}

TEST(JobSettings, PassesTheOtherFieldsThrough) {
  const JobSettings settings = settingsOf(decoded(R"({
    "headers": {"B": "2", "a": "1"}, "login": "l", "password": "p",
    "basicAuth": true, "origResp": true, "errlist": ["x", "y"], "data": []
  })"));
  ASSERT_EQ(settings.headers.size(), 2u);
  EXPECT_EQ(settings.headers[0].name, "B");
  EXPECT_EQ(settings.headers[1].value, "1");
  EXPECT_EQ(settings.login, "l");
  EXPECT_EQ(settings.password, "p");
  EXPECT_TRUE(settings.basicAuth);
  EXPECT_TRUE(settings.origResp);
  EXPECT_EQ(settings.errlist, (std::vector<std::string>{"x", "y"}));
}

// --- result.json -----------------------------------------------------------

fs::perms modeOf(const fs::path& path) {
  return fs::status(path).permissions() & fs::perms::mask;
}

TEST(WriteResultFile, WritesInPlaceWithModeForEveryone) {
  test::TempFolder temp;
  const fs::path file = temp.path() / resultFileName;

  // With the usual umask a new file would get 0644 at most.
  const mode_t oldMask = ::umask(022);
  Result<void> created = writeResultFile(temp.path(), "first\n");
  ::umask(oldMask);
  ASSERT_TRUE(created.has_value()) << created.error().text;
  EXPECT_EQ(readFile(file), "first\n");
  EXPECT_EQ(modeOf(file), fs::perms::all);

  // A second name for the same file sees the new text only if the file is
  // rewritten where it is rather than replaced by another.
  writeFile(file, std::string(5000, 'o'));
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path otherName = temp.path() / "other-name.json";
  fs::create_hard_link(file, otherName);
  const std::string text = "{\n\t\"data\": []\n}";
  Result<void> replaced = writeResultFile(temp.path(), text);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().text;
  EXPECT_EQ(readFile(file), text);
  EXPECT_EQ(readFile(otherName), text);
  EXPECT_EQ(modeOf(file), fs::perms::all);

  Result<void> emptied = writeResultFile(temp.path(), "");
  ASSERT_TRUE(emptied.has_value()) << emptied.error().text;
  EXPECT_EQ(fs::file_size(file), 0u);
}

TEST(WriteResultFile, PiecesMakeTheSameFileInPlace) {
  test::TempFolder temp;
  const fs::path file = temp.path() / resultFileName;
  writeFile(file, std::string(70000, 'o'));
  const fs::path otherName = temp.path() / "other-name.json";
  fs::create_hard_link(file, otherName);

  Result<ResultFile> opened = ResultFile::open(temp.path());
  ASSERT_TRUE(opened.has_value()) << opened.error().text;
  // Until closed, the file holds no more than what was written: the older,
  // longer text is gone from the start.
  EXPECT_EQ(fs::file_size(file), 0u);
  const std::string large(100000, 'l');
  for (std::string_view piece :
       {std::string_view("{"), std::string_view(), std::string_view(large),
        std::string_view("}")}) {
    Result<void> written = opened->write(piece);
    ASSERT_TRUE(written.has_value()) << written.error().text;
  }
  Result<void> closed = opened->close();
  ASSERT_TRUE(closed.has_value()) << closed.error().text;
  EXPECT_EQ(readFile(otherName), "{" + large + "}");
  EXPECT_EQ(modeOf(file), fs::perms::all);
  EXPECT_FALSE(opened->write("late").has_value());
  EXPECT_FALSE(opened->close().has_value());
}

TEST(WriteResultFile, FailsNamingTheFile) {
  test::TempFolder temp;
  const fs::path missing = temp.path() / "missing";
  const fs::path occupied = temp.path() / "occupied";
  fs::create_directories(occupied / resultFileName);

  const struct {
    fs::path folder;
    std::string expected;
  } cases[] = {
      {missing, "open " + (missing / resultFileName).string() +
                    ": no such file or directory"},
      {occupied,
       "open " + (occupied / resultFileName).string() + ": is a directory"},
  };
  for (const auto& c : cases) {
    Result<void> written = writeResultFile(c.folder, "{}");
    ASSERT_FALSE(written.has_value()) << c.folder;
    EXPECT_EQ(written.error().text, c.expected);
  }
  EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
}  // namespace jsonbatch::job
