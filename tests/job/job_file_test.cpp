/*
 * Checks how the text of a data.json becomes a jsonStruct, and what a run then takes from that
 * record. A job text is written into a temporary base folder and opened with openJSON, which reads
 * the file, parses the text and decodes its members; the tests at the size limit hand theirs
 * straight to decodeJobText. Failure texts are compared down to the context that names the failed
 * step, so a changed message or step needs its expected text changed here too. The last tests pass
 * single values on to prefHTTP, isOrigResp, holdsRequests and requestList, as parsed from a short
 * text or as decoded from a whole job.
 */
#include "job/job_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "support/json_same.h"
#include "support/json_text.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

namespace jsonbatch::job {
namespace {

using test::parseJson;

namespace fs = std::filesystem;

using test::writeFile;

// A base folder with the job "job" in it, whose data.json holds `text`.
class JobText {
 public:
  // temp_ is a member, so it is built before this body runs and the base folder is there to take
  // "job". create_directory makes one level and no parents.
  JobText() { fs::create_directory(temp_.path() / "job"); }
  // Base folder and relative path go in separately, because joining them is part of what openJSON
  // does. The file is written under jobFileName and opened by its literal name, so the two must
  // stay the same or each open here fails.
  Result<jsonStruct> open(std::string_view text) {
    writeFile(path(), text);
    return openJSON(temp_.path(), "job/data.json");
  }
  fs::path path() const { return temp_.path() / "job" / jobFileName; }

 private:
  test::TempFolder temp_;
};

// For texts that must decode. A failure is recorded and a default record returned, so the calling
// test goes on with its other cases instead of reading a value that is not there. The JobText ends
// with this call: what is returned has to stand without the file.
jsonStruct decoded(std::string_view text) {
  JobText job;
  Result<jsonStruct> result = job.open(text);
  // The streamed part is evaluated on failure alone, so error() is not called on a result that
  // holds a value.
  EXPECT_TRUE(result.has_value()) << text << ": " << result.error().text;
  return result ? std::move(*result) : jsonStruct();
}

// --- Reading the job file --------------------------------------------------

TEST(OpenJson, FormsThePathFromTheBaseFolder) {
  test::TempFolder temp;
  fs::create_directories(temp.path() / "job");
  writeFile(temp.path() / "job" / jobFileName, R"({"url": "/found"})");
  // The folder "job/x" is never made. A POSIX system asked to walk "job/x/.." would find nothing,
  // so the last path opens only if its dots are resolved in the text first.
  for (std::string_view path :
       {"job/data.json", "job//data.json", "./job/x/../data.json"}) {
    Result<jsonStruct> job = openJSON(temp.path(), path);
    ASSERT_TRUE(job.has_value()) << path << ": " << job.error().text;
    EXPECT_EQ(job->Url, "/found") << path;
  }
}

TEST(OpenJson, FileFailuresCarryTheFileLayersTextAndTheContext) {
  test::TempFolder temp;
  // A folder bearing the job file's name: opening it succeeds and reading it fails, so this case
  // reaches the second step of openJSON. The folder "missing" is not created, which stops the
  // other case at the first step.
  fs::create_directories(temp.path() / "folder" / jobFileName);
  const std::string missing = (temp.path() / "missing" / jobFileName).string();
  const std::string folder = (temp.path() / "folder" / jobFileName).string();

  // The two steps word their context differently: the open failure adds a line with the full path,
  // the read failure does not.
  const struct {
    std::string_view path;
    std::string expected;
  } cases[] = {
      // Two lines of context: the open statement's desc holds a line break.
      {"missing/data.json",
       "open " + missing +
           ": no such file or directory\n"
           " (func: openJSON desc: jsonFile, err = openForReading(fullPath)\n"
           " The pass is: " +
           missing + ")"},
      {"folder/data.json",
       "read " + folder +
           ": is a directory\n"
           " (func: openJSON desc: text, err = readAll(jsonFile, fullPath))"},
  };
  for (const auto& c : cases) {
    Result<jsonStruct> job = openJSON(temp.path(), c.path);
    ASSERT_FALSE(job.has_value()) << c.path;
    EXPECT_EQ(job.error().text, c.expected);
  }
}

TEST(OpenJson, ATextThatIsNotJsonFailsWithTheWholeTextUnchanged) {
  // Nothing at all, white space alone, a byte order mark, a text cut short, single quotes, a
  // second value, a trailing comma and a byte that is not UTF-8. Each has to come back byte for
  // byte, line ends and the bad byte included.
  for (std::string_view text :
       {std::string_view(""), std::string_view(" \n"),
        std::string_view("\xEF\xBB\xBF{}"), std::string_view("{\"url\": "),
        std::string_view("{\"url\": 'a'}"), std::string_view("{} {}"),
        std::string_view("{\"data\": [1,]}\r\n"),
        std::string_view("{\"a\": \"\xFF\", \"b\": x}"),
        // Not JSON, although the first thing wrong is a number too large.
        std::string_view("{\"connPool\": 1e400, }")}) {
    SCOPED_TRACE(text);
    JobText job;
    Result<jsonStruct> result = job.open(text);
    ASSERT_FALSE(result.has_value());
    // No context line follows the text here, unlike the failures of well-formed JSON further down.
    EXPECT_EQ(result.error().text, "invalid JSON string: " + std::string(text));
  }
}

// The text is shown whole, but for the secrets it may hold: the password,
// the header values and the user information of the address.
TEST(OpenJson, ATextThatIsNotJsonShowsNoSecret) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"login": "a", "password": "s3cret", "data": [})",
       R"({"login": "a", "password": "***", "data": [})"},
      {"{\"PassWord\" :\n \"x\\\"y\", \"b\": \"password\", }",
       "{\"PassWord\" :\n \"***\", \"b\": \"password\", }"},
      {R"({"a": "\"password\": \"", "password": "cut short)",
       R"({"a": "\"password\": \"", "password": "***)"},
      {R"({"password": 12, ])", R"({"password": 12, ])"},
      {R"({"password": "", "data": [1,]})",
       R"({"password": "***", "data": [1,]})"},
      // Every header value, whatever its name; the names stay.
      {R"({"headers": {"Authorization": "Bearer t-456", "X-Api-Key": "k-123",
           "Content-Type": "application/json"}, "data": [1,]})",
       R"({"headers": {"Authorization": "***", "X-Api-Key": "***",
           "Content-Type": "***"}, "data": [1,]})"},
      {R"({"HEADERS":{"a":"x\"y","b":null,"c": k-123 ,"d":7},"url":"/x",})",
       R"({"HEADERS":{"a":"***","b":***,"c": *** ,"d":***},"url":"/x",})"},
      {R"({"headers": {"a": "b", "c": {"d": "e"}, "f": ["g"]}, ])",
       R"({"headers": {"a": "***", "c": {"d": "***"}, "f": ["***"]}, ])"},
      {R"({"headers": ["Authorization: Bearer x"], })",
       R"({"headers": ["***"], })"},
      {R"({"data": [1,], "headers": {"Authorization": "Bearer cut)",
       R"({"data": [1,], "headers": {"Authorization": "***)"},
      {R"({"headers": {"Authorization": Bearer t-456
       }, "data": [})",
       R"({"headers": {"Authorization": ***
       }, "data": [})"},
      // The user information of the address, up to its last "@".
      {R"({"base_Url": "me:s3cret@api.example.com/v1", "data": [})",
       R"({"base_Url": "***@api.example.com/v1", "data": [})"},
      {R"({"Base_URL": "https://me:pa/ss@w@host:8443", "data": [})",
       R"({"Base_URL": "https://***@host:8443", "data": [})"},
      {R"({"base_Url": "api.example.com/v1", "url": "/a@b", "data": [})",
       R"({"base_Url": "api.example.com/v1", "url": "/a@b", "data": [})"},
      {R"({"base_Url": "@host", "data": [})",
       R"({"base_Url": "@host", "data": [})"},
      // Members of other names, and values that only look like members.
      {R"({"login": "me", "header": "x", "a": "headers", "b": {"c": "d"}, })",
       R"({"login": "me", "header": "x", "a": "headers", "b": {"c": "d"}, })"},
  };
  for (auto [text, shown] : cases) {
    JobText job;
    Result<jsonStruct> result = job.open(text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text,
              "invalid JSON string: " + std::string(shown));
  }
}

// `count` list elements of eight bytes, "12345678,".
std::string elements(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    // The remainder stays below 90000000, so each number has eight digits: i = 0 gives 10000000
    // and i = 199999 gives 10199999. The numbers differ from one another, so a part cut from the
    // wrong place in the list cannot match by chance.
    text += std::to_string(10000000 + i % 90000000) + ",";
  }
  return text;
}

// Past 64 KB a text that is not JSON is shown in part: its start, the
// bytes around the fault, each gap as a line saying how much is left out,
// and the size and the reader's words; its secrets masked throughout.
TEST(OpenJson, ALargeTextThatIsNotJsonIsShownInPart) {
  // The text before the list, 78 bytes long. It lies wholly within the start that is shown, so its
  // two secrets must appear masked there.
  const std::string head =
      R"({"password": "s3cret", "headers": {"Authorization": "Bearer t-456"},)"
      R"( "data": [)";
  // Masking changes the length of what is shown. The expected sizes below are therefore reckoned
  // from head, not from this: the limits, the count of bytes left out and the offset of the fault
  // all refer to the text as it was given.
  const std::string shownHead =
      R"({"password": "***", "headers": {"Authorization": "***"}, "data": [)";
  // The list ends with a comma, so the comma that the first case adds is the fault, at offset
  // head.size() + list.size().
  const std::string list = elements(200000);  // 1.6 MB
  // The start is the first 16384 bytes: 78 of head and 16306 of list. A fault further on is shown
  // with the 2048 bytes before it, and the gap is what lies between the two. In the second case
  // the "]" at offset 12 is already in the start, so no second part follows and the gap runs to
  // the end of the text. In the third the fault is the end itself, with nothing after it to show.
  const struct {
    std::string name;
    std::string text;
    std::string shown;  // after "invalid JSON string: "
  } cases[] = {
      {"a stray comma near the end", head + list + ",1]}",
       shownHead + list.substr(0, 16384 - head.size()) + "\n[... " +
           std::to_string(head.size() + list.size() - 16384 - 2048) +
           " bytes left out ...]\n" + list.substr(list.size() - 2048) + ",1]}" +
           "\n[" + std::to_string(head.size() + list.size() + 4) +
           " bytes in all, shown in part: syntax error at offset " +
           std::to_string(head.size() + list.size()) + "]"},
      // The start shows the fault and what follows it.
      {"a fault near the start", "{\"data\": [1,]," + list + "}",
       "{\"data\": [1,]," + list.substr(0, 16384 - 14) + "\n[... " +
           std::to_string(list.size() + 15 - 16384) +
           " bytes left out ...]\n[" + std::to_string(list.size() + 15) +
           " bytes in all, shown in part: syntax error at offset 12]"},
      {"cut short", head + list,
       shownHead + list.substr(0, 16384 - head.size()) + "\n[... " +
           std::to_string(head.size() + list.size() - 16384 - 2048) +
           " bytes left out ...]\n" + list.substr(list.size() - 2048) + "\n[" +
           std::to_string(head.size() + list.size()) +
           " bytes in all, shown in part: unexpected end of text at offset " +
           std::to_string(head.size() + list.size()) + "]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobText job;
    Result<jsonStruct> result = job.open(c.text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, "invalid JSON string: " + c.shown);
  }
}

// The edges of showing in part: the size it starts at, a secret cut by a
// gap, and a character cut by one.
TEST(OpenJson, ALargeTextIsCutNeitherInASecretNorInACharacter) {
  // Two bytes, 65533 spaces and the closing bracket make 65536 bytes, the largest size still shown
  // whole. The comma at offset 1 is the fault.
  const std::string whole = "[," + std::string(65536 - 3, ' ') + "]";
  ASSERT_EQ(whole.size(), 64u << 10);
  EXPECT_EQ(decodeJobText(whole).error().text, "invalid JSON string: " + whole);
  // One byte more and the text is shown in part. The closing line counts all 65537 bytes, and the
  // fault stays at offset 1.
  const std::string past = whole + " ";
  EXPECT_NE(
      decodeJobText(past).error().text.find(
          "[65537 bytes in all, shown in part: syntax error at offset 1]"),
      std::string::npos);

  // The start ends inside the password, which stays masked on both sides
  // of the gap.
  const std::string secret(20000, 'Z');
  // 16000 spaces and the 14 bytes up to the opening quote put the secret at offsets 16014 to
  // 36013. The start ends at 16384, 370 bytes into it. The fault is the "]" at 36017, so the part
  // before it begins at 33969, inside the secret again, where no member name is left to tell that
  // it is one. The 50000 spaces at the end bring the text past 64 KB.
  const std::string prefix(16000, ' ');
  const std::string masked =
      decodeJobText(prefix + "{\"password\": \"" + secret + "\", ]" +
                    std::string(50000, ' '))
          .error()
          .text;
  // One letter is enough to look for: neither the message nor the rest of the text has a capital
  // Z, so a single byte of the secret on either side of the gap is found.
  EXPECT_EQ(masked.find('Z'), std::string::npos);
  EXPECT_NE(masked.find(prefix + "{\"password\": \"***\n[... "),
            std::string::npos);

  // "é" is two bytes; the start would end between them.
  std::string accents = "[, ";
  // After the three bytes of "[, " each character begins at an odd offset. The one at 16383 would
  // be split by a start of 16384 bytes, so the start has to end one byte sooner.
  for (int i = 0; i < 40000; ++i) accents += "\xC3\xA9";
  const std::string cut = decodeJobText(accents).error().text;
  const std::string expectedStart =
      "invalid JSON string: " + accents.substr(0, 16384 - 1) + "\n[... ";
  // The message opens with 21 bytes of its own, which puts the cut at 16404. On failure the 40
  // bytes around it are printed instead of the whole text.
  EXPECT_TRUE(cut.starts_with(expectedStart)) << cut.substr(16380, 40);
}

// Follows each reason that decodeJob gives, whatever the member. A failure of the reader names
// "top" in this place instead, so the context tells which of the two steps refused the text.
constexpr char kDecodeContext[] =
    "\n (func: openJSON desc: job, err = decodeJob(top))";

TEST(OpenJson, JsonThatDoesNotDecodeFailsWithTheReasonAndTheContext) {
  // For connPool the spelling counts, not just the value: 10.0 and 1e2 are refused although they
  // are whole. The range comes before the spelling, so 1e300 is called beyond the range and not a
  // number with an exponent. 9223372036854775808 is one more than the largest value. The members
  // that pace a run quote a number or text they refuse, where connPool names its kind, and a rate
  // is judged by its number: "0/s" is reported as 0.
  const struct {
    std::string_view text;
    std::string_view reason;
  } cases[] = {
      {"[]", "the job must be an object, not a list"},
      {R"([{"data": []}])", "the job must be an object, not a list"},
      {R"("{}")", "the job must be an object, not a string"},
      {"1", "the job must be an object, not a number"},
      {"false", "the job must be an object, not a boolean"},
      {R"({"base_Url": 1})", R"("base_Url" must be a string, not a number)"},
      {R"({"url": ["a"]})", R"("url" must be a string, not a list)"},
      {R"({"login": {}})", R"("login" must be a string, not an object)"},
      {R"({"password": true})",
       R"("password" must be a string, not a boolean)"},
      {R"({"method": 1})", R"("method" must be a string, not a number)"},
      {R"({"connPool": "10"})",
       R"("connPool" must be a signed 64-bit integer, not a string)"},
      {R"({"connPool": [10]})",
       R"("connPool" must be a signed 64-bit integer, not a list)"},
      {R"({"connPool": true})",
       R"("connPool" must be a signed 64-bit integer, not a boolean)"},
      {R"({"connPool": 10.0})",
       R"("connPool" must be a signed 64-bit integer, not a number with a fraction or an exponent)"},
      {R"({"connPool": 1e2})",
       R"("connPool" must be a signed 64-bit integer, not a number with a fraction or an exponent)"},
      {R"({"connPool": 1.5})",
       R"("connPool" must be a signed 64-bit integer, not a number with a fraction or an exponent)"},
      {R"({"connPool": 9223372036854775808})",
       R"("connPool" must be a signed 64-bit integer, not a number beyond its range)"},
      {R"({"connPool": -9223372036854775809})",
       R"("connPool" must be a signed 64-bit integer, not a number beyond its range)"},
      {R"({"connPool": 1e300})",
       R"("connPool" must be a signed 64-bit integer, not a number beyond its range)"},
      {R"({"errlist": "429"})",
       R"("errlist" must be a list of strings, not a string)"},
      {R"({"errlist": ["429", 503]})",
       R"("errlist" must be a list of strings, not a list holding a number)"},
      {R"({"errlist": [[]]})",
       R"("errlist" must be a list of strings, not a list holding a list)"},
      {R"({"headers": []})",
       R"("headers" must be an object of strings, not a list)"},
      {R"({"headers": "a: b"})",
       R"("headers" must be an object of strings, not a string)"},
      {R"({"headers": {"a": "b", "c": 1}})",
       R"("headers" must be an object of strings, not an object holding a number)"},
      // Wrong although every other member is right.
      {R"({"data": [{}], "method": "POST", "url": 5})",
       R"("url" must be a string, not a number)"},
      // The text names the field, whatever case the member was written in;
      // a member that matches a field has its kind even when another one
      // takes effect.
      {R"({"CONNPOOL": "5"})",
       R"("connPool" must be a signed 64-bit integer, not a string)"},
      {R"({"url": "a", "URL": 5})", R"("url" must be a string, not a number)"},
      // The members that pace a run: of their kind, and within range.
      {R"({"maxRate": true})",
       R"("maxRate" must be a positive number of requests a second, or a text such as "100/min", not a boolean)"},
      {R"({"maxRate": 0})",
       R"("maxRate" must be a positive number of requests a second, or a text such as "100/min", not 0)"},
      {R"({"maxRate": -2.5})",
       R"("maxRate" must be a positive number of requests a second, or a text such as "100/min", not -2.5)"},
      {R"({"maxRate": "100/day"})",
       R"("maxRate" must be a positive number of requests a second, or a text such as "100/min", not "100/day")"},
      {R"({"maxRate": "/min"})",
       R"("maxRate" must be a positive number of requests a second, or a text such as "100/min", not "/min")"},
      {R"({"maxRate": "5"})",
       R"("maxRate" must be a positive number of requests a second, or a text such as "100/min", not "5")"},
      {R"({"maxRate": "0/s"})",
       R"("maxRate" must be a positive number of requests a second, or a text such as "100/min", not 0)"},
      {R"({"adaptive": "true"})",
       R"("adaptive" must be a boolean, not a string)"},
      {R"({"adaptive": 1})", R"("adaptive" must be a boolean, not a number)"},
      {R"({"maxTries": 0})", R"("maxTries" must be a positive integer, not 0)"},
      {R"({"maxTries": -3})",
       R"("maxTries" must be a positive integer, not -3)"},
      {R"({"maxTries": 2.5})",
       R"("maxTries" must be a positive integer, not a number with a fraction or an exponent)"},
      {R"({"maxTries": "8"})",
       R"("maxTries" must be a positive integer, not "8")"},
      {R"({"maxWait": -1})",
       R"("maxWait" must be a number of seconds, not -1)"},
      {R"({"maxWait": "60"})",
       R"("maxWait" must be a number of seconds, not "60")"},
      {R"({"maxwait": [60]})",
       R"("maxWait" must be a number of seconds, not a list)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    JobText job;
    Result<jsonStruct> result = job.open(c.text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, std::string(c.reason) + kDecodeContext);
  }
}

TEST(OpenJson, TakesThePaceOfARun) {
  const struct {
    std::string_view text;
    // In requests a second, whatever unit the text has: "100/min" is 100 / 60, about 1.67, and
    // "60/h" is 60 / 3600. Zero stands for no rate given; it cannot be mistaken for a written one,
    // because a written 0 is refused.
    double maxRate;
    bool adaptive;
    std::optional<std::int64_t> maxTries;
    // Optional because 0 is a wait that a job may ask for: it has to stay distinct from a member
    // that is missing or null.
    std::optional<double> maxWait;
  } cases[] = {
      {R"({})", 0, false, {}, {}},
      {R"({"maxRate": null, "adaptive": null, "maxTries": null,
           "maxWait": null})",
       0,
       false,
       {},
       {}},
      {R"({"maxRate": 5, "adaptive": true, "maxTries": 3, "maxWait": 2.5})", 5,
       true, 3, 2.5},
      {R"({"maxRate": 0.5, "adaptive": false, "maxWait": 0})",
       0.5,
       false,
       {},
       0.0},
      // As API documents state their limits.
      {R"({"maxRate": "100/min"})", 100.0 / 60, false, {}, {}},
      {R"({"maxrate": "5/s"})", 5, false, {}, {}},
      {R"({"MAXRATE": "7.5 / Second"})", 7.5, false, {}, {}},
      {R"({"maxRate": "3600/hour"})", 1, false, {}, {}},
      {R"({"maxRate": "90/minute", "ADAPTIVE": true})", 1.5, true, {}, {}},
      {R"({"maxRate": "60/h"})", 1.0 / 60, false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const jsonStruct job = decoded(c.text);
    // The rate comes from a division, whose last bit depends on how it is carried out, so it is
    // compared with a tolerance of a few units in the last place. The waits 2.5 and 0 are exact in
    // binary and compared as they are.
    EXPECT_DOUBLE_EQ(job.MaxRate, c.maxRate);
    EXPECT_EQ(job.Adaptive, c.adaptive);
    EXPECT_EQ(job.MaxTries, c.maxTries);
    EXPECT_EQ(job.MaxWait, c.maxWait);
  }
}

// JSON, but more than a value holds: the reader's text, in its own context.
TEST(OpenJson, JsonBeyondTheReadersLimitsFailsWithTheReadersText) {
  // The object around the lists is the first level, so as many lists as the limit go one level too
  // deep. The brackets are balanced: the text is good JSON, and depth is all that stops it.
  std::string deep = R"({"data": )";
  deep += std::string(json::maxJsonDepth, '[') +
          std::string(json::maxJsonDepth, ']') + "}";
  // Offsets count from zero and point at the start of what is refused, the sign included: the "-"
  // of -1e999 is byte 16. In the deep text the first "[" is byte 9, so the ten thousandth, the
  // first beyond the limit, is byte 10008.
  const struct {
    std::string text;
    std::string_view reason;
  } cases[] = {
      {R"({"connPool": 1e400})", "number too large for a double at offset 13"},
      {R"({"data": [{"n": -1e999}]})",
       "number too large for a double at offset 16"},
      {deep, "nesting deeper than 10000 levels at offset 10008"},
  };
  for (const auto& c : cases) {
    JobText job;
    Result<jsonStruct> result = job.open(c.text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, std::string(c.reason) +
                                       "\n (func: openJSON desc: top, err = "
                                       "json::readJsonRecord(text, fault))");
  }
}

TEST(OpenJson, DecodesEveryMember) {
  // The values of "ssl" and "origResp" are kept as written, here a text and a list, and not judged
  // yet. A null in "errlist" or "headers" becomes an empty text and keeps its place or its name,
  // while a null in "data" stays null. The last two members match no field and do not make the job
  // fail.
  const jsonStruct job = decoded(R"({
    "base_Url": "example.com:8080/api",
    "url": "/v1/items?x=1",
    "ssl": "false",
    "origResp": [true],
    "login": "user",
    "password": "p\u00e4ss",
    "method": "post",
    "connPool": 12,
    "errlist": ["429", null, "", "timeout"],
    "headers": {"X-Zeta": "1", "accept": "application/json", "X-Null": null},
    "data": [{"id": 1}, "two", null, 4],
    "timeout": 30,
    "basicAuth": "no such member"
  })");
  EXPECT_EQ(job.BaseURL, "example.com:8080/api");
  EXPECT_EQ(job.Url, "/v1/items?x=1");
  EXPECT_EQ(job.Ssl, json::Value("false"));
  EXPECT_EQ(test::jsonDifference(job.OrigResp, parseJson("[true]")), "");
  EXPECT_EQ(job.Login, "user");
  EXPECT_EQ(job.Password, "p\xC3\xA4ss");
  EXPECT_EQ(job.Method, "post");
  EXPECT_EQ(job.ConnPool, 12);
  EXPECT_EQ(job.Errlist, (std::vector<std::string>{"429", "", "", "timeout"}));
  EXPECT_EQ(
      job.Headers,
      (std::map<std::string, std::string>{
          {"X-Zeta", "1"}, {"accept", "application/json"}, {"X-Null", ""}}));
  EXPECT_EQ(test::jsonDifference(job.Data,
                                 parseJson(R"([{"id": 1}, "two", null, 4])")),
            "");
}

TEST(OpenJson, NullOrMissingMembersAndANullJobKeepTheDefaults) {
  // A job that is null counts as an empty object, with white space around it or without. A null
  // member counts as a missing one, whatever kind its field has.
  for (std::string_view text :
       {R"({})", "null", " null\n",
        R"({"base_Url": null, "url": null, "ssl": null, "origResp": null,
            "login": null, "password": null, "method": null,
            "connPool": null, "errlist": null, "headers": null,
            "data": null})"}) {
    SCOPED_TRACE(text);
    const jsonStruct job = decoded(text);
    EXPECT_EQ(job.BaseURL, "");
    EXPECT_EQ(job.Url, "");
    EXPECT_TRUE(job.Ssl.is_null());
    EXPECT_TRUE(job.OrigResp.is_null());
    EXPECT_EQ(job.Login, "");
    EXPECT_EQ(job.Password, "");
    EXPECT_EQ(job.Method, "");
    // A missing connPool and a written 0 give the same record, so code that reads it cannot tell
    // them apart.
    EXPECT_EQ(job.ConnPool, 0);
    EXPECT_TRUE(job.Errlist.empty());
    EXPECT_TRUE(job.Headers.empty());
    EXPECT_TRUE(job.Data.is_null());
  }
}

TEST(OpenJson, TakesConnPoolAsASigned64BitInteger) {
  // Zero and negative sizes pass: decoding checks that the number fits and leaves its sense as a
  // pool size to the caller. The largest value has no exact double, the nearest being one higher,
  // so it comes out right only if it is never turned into a double on the way.
  const struct {
    std::string_view text;
    std::int64_t expected;
  } cases[] = {
      {R"({"connPool": 5})", 5},
      {R"({"connPool": 0})", 0},
      {R"({"connPool": -0})", 0},
      {R"({"connPool": -3})", -3},
      {R"({"connPool": 9223372036854775807})",
       std::numeric_limits<std::int64_t>::max()},
      {R"({"connPool": -9223372036854775808})",
       std::numeric_limits<std::int64_t>::min()},
      {R"({"CONNPOOL": 5})", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decoded(c.text).ConnPool, c.expected);
  }
}

TEST(OpenJson, KeepsTheKindOfSslOrigRespAndDataWithNumbersAsDoubles) {
  // The number 0 stays a number and does not become false, and a lone 7 is accepted as "data"
  // here; it is requestList that refuses it later.
  const jsonStruct job = decoded(R"({"ssl": 0, "origResp": 1.5, "data": 7})");
  EXPECT_TRUE(job.Ssl.is_double());
  EXPECT_EQ(job.Ssl.get_double(), 0.0);
  EXPECT_TRUE(job.OrigResp.is_double());
  EXPECT_TRUE(job.Data.is_double());
  EXPECT_EQ(job.Data.get_double(), 7.0);
  EXPECT_TRUE(decoded(R"({"data": {"n": 1}})").Data.at("n").is_double());
}

TEST(OpenJson, MatchesNamesIgnoringCasePreferringTheExactSpelling) {
  // The exact spelling wins wherever it stands. Without one, the last member that matches takes
  // effect: "URL" then "Url" gives "b", and the other order gives "a". Of two exact ones the last
  // wins too. A name with a space before or after it, or with a letter missing or added, is no
  // match.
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
      {R"({"url ": "a", " url": "b", "ur": "c", "urls": "d"})", ""},
      // The exact spelling takes effect even when it is null.
      {R"({"url": null, "URL": "a"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decoded(c.text).Url, c.url);
  }

  EXPECT_EQ(decoded(R"({"BASE_URL": "h"})").BaseURL, "h");
  EXPECT_EQ(decoded(R"({"base_url": "h"})").BaseURL, "h");
  // Neither name is the exact "connPool", so the later one counts.
  EXPECT_EQ(decoded(R"({"ConnPool": 7, "connpool": 8})").ConnPool, 8);
  EXPECT_EQ(decoded(R"({"DATA": [1]})").Data.as_array().size(), 1u);
  EXPECT_EQ(decoded(R"({"ERRLIST": ["x"]})").Errlist,
            std::vector<std::string>{"x"});
  EXPECT_EQ(decoded(R"({"Headers": {"a": "b"}})").Headers.size(), 1u);
  // Unicode folds U+017F (long s) to s, written raw or escaped; it folds
  // U+0131 (dotless i) to nothing.
  EXPECT_EQ(decoded("{\"\xC5\xBFsl\": false}").Ssl, json::Value(false));
  EXPECT_EQ(decoded(R"({"pa\u017F\u017Fword": "p"})").Password, "p");
  EXPECT_TRUE(decoded("{\"or\xC4\xB1gResp\": true}").OrigResp.is_null());
}

// Ignored, but named, so that a person can learn why a misspelt member
// took no effect.
TEST(OpenJson, NamesTheMembersThatMatchNoField) {
  // Names are listed in the order of the text and as they were written, a repeated one once, at
  // its first place. A null value does not keep a member off the list. Members of inner objects
  // are not looked at: the "url" inside "x" is a number and still causes no failure.
  EXPECT_EQ(decoded(R"({"conPool": 8, "URL": "/a", "baseUrl": null,
                        "data": [], "conPool": 9, "x": {"url": 1}})")
                .unknownMembers,
            (std::vector<std::string>{"conPool", "baseUrl", "x"}));
  EXPECT_TRUE(decoded(R"({"ConnPool": 1, "DATA": []})").unknownMembers.empty());
  EXPECT_TRUE(decoded("null").unknownMembers.empty());
}

TEST(OpenJson, ReadsAFileLargerThanOneReadChunk) {
  // The long text spreads over several reads, so a piece lost, doubled or out of order would show
  // in the comparison. "url" comes after it and shows that the end of the file was read as well.
  const std::string big(300000, 'x');
  const jsonStruct job =
      decoded(R"({"data": [")" + big + R"("], "url": "end"})");
  ASSERT_TRUE(job.Data.is_array());
  EXPECT_EQ(job.Data.as_array().at(0).as_string(), big);
  EXPECT_EQ(job.Url, "end");
}

// --- What the run takes from the record ------------------------------------

TEST(PrefHttp, IsPlainHttpOnlyForFalseAndTheTextFalse) {
  // The comparison is exact in case and spacing, and what does not match falls to https, so a
  // misspelt value such as "False" leaves the connection encrypted. The number 0 and a list
  // holding false are not taken as false either.
  const struct {
    std::string_view ssl;
    std::string_view expected;
  } cases[] = {
      {"false", "http://"},        {R"("false")", "http://"},
      {"true", "https://"},        {R"("true")", "https://"},
      {R"("FALSE")", "https://"},  {R"("False")", "https://"},
      {R"(" false")", "https://"}, {"0", "https://"},
      {"null", "https://"},        {R"("")", "https://"},
      {"[false]", "https://"},     {R"({"ssl": false})", "https://"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prefHTTP(parseJson(c.ssl)), c.expected) << c.ssl;
  }
  // A missing member leaves null.
  EXPECT_EQ(prefHTTP(decoded(R"({"data": []})").Ssl), "https://");
}

TEST(IsOrigResp, IsOnlyForTrueAndTheTextTrue) {
  // The same exact match the other way round: a value that is neither true nor the text "true"
  // leaves this off, the number 1 included.
  const struct {
    std::string_view origResp;
    bool expected;
  } cases[] = {
      {"true", true},        {R"("true")", true}, {R"("True")", false},
      {R"("TRUE")", false},  {"1", false},        {"false", false},
      {R"("false")", false}, {"null", false},     {"[true]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isOrigResp(parseJson(c.origResp)), c.expected) << c.origResp;
  }
}

TEST(RequestList, TakesTheElementsFromData) {
  // A list gives one request for each element, nulls and empty lists included, so positions match
  // those in the file. An object is a single request, even when it holds a list. Of the texts,
  // exactly "{}" gives one request, an empty object; other texts give an empty list and not a
  // failure.
  const struct {
    std::string_view data;
    std::vector<std::string_view> requests;
  } cases[] = {
      {R"([{"id": 1}, {"id": 2}, "three", 4, null, []])",
       {R"({"id": 1})", R"({"id": 2})", R"("three")", "4", "null", "[]"}},
      {"[]", {}},
      {R"({"id": 1, "list": [1, 2]})", {R"({"id": 1, "list": [1, 2]})"}},
      {"{}", {"{}"}},
      {R"("{}")", {"{}"}},
      {R"("")", {}},
      {R"("[{}]")", {}},
      {R"(" {}")", {}},
      {R"("{ }")", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    Result<std::vector<json::Value>> requests = requestList(parseJson(c.data));
    ASSERT_TRUE(requests.has_value()) << requests.error().text;
    // Stops the test on a wrong count, since the loop below indexes both lists by the expected
    // one.
    ASSERT_EQ(requests->size(), c.requests.size());
    for (std::size_t i = 0; i < c.requests.size(); ++i) {
      EXPECT_EQ(test::jsonDifference((*requests)[i], parseJson(c.requests[i])),
                "")
          << i;
    }
  }
}

TEST(RequestList, FailsForNoDataNullBooleansAndNumbers) {
  for (std::string_view data : {"null", "true", "false", "0", "1.5"}) {
    // holdsRequests has to agree with requestList: it says no for the same kinds that make the
    // list fail.
    EXPECT_FALSE(holdsRequests(parseJson(data))) << data;
    Result<std::vector<json::Value>> requests = requestList(parseJson(data));
    ASSERT_FALSE(requests.has_value()) << data;
    // The text ends with a space and does not name the kind it met, so the same words serve for
    // each of these.
    EXPECT_EQ(requests.error().text, "Cannot read request from JSON ");
  }
  // A job without "data" leaves it null and fails as a written null does.
  EXPECT_FALSE(requestList(decoded(R"({"url": "a"})").Data).has_value());
}

// The request list may be huge: its elements must change owner, not be
// copied, all the way from the file to the list.
TEST(RequestList, MovesTheElementsWithoutCopying) {
  // Long enough to be kept on the heap. A short string may be stored inside the string object
  // itself, and its bytes would then change address even when it is moved.
  const std::string body(1000, 'b');
  jsonStruct listJob =
      decoded(R"({"data": [")" + body + R"(", {"k": ")" + body + R"("}]})");
  // The addresses are taken before the move and afterwards only compared. A copy would be made
  // while its source still held its bytes, so it could not have the same address.
  const char* firstBytes = listJob.Data.as_array()[0].as_string().data();
  const char* secondBytes =
      listJob.Data.as_array()[1].as_object().at("k").as_string().data();
  Result<std::vector<json::Value>> fromList =
      requestList(std::move(listJob.Data));
  ASSERT_TRUE(fromList.has_value());
  ASSERT_EQ(fromList->size(), 2u);
  EXPECT_EQ((*fromList)[0].as_string().data(), firstBytes);
  EXPECT_EQ((*fromList)[1].as_object().at("k").as_string().data(), secondBytes);

  // An object takes another path, from a single value into a new list of one. Building that list
  // from an initializer list would copy the object, and the address would give it away.
  jsonStruct objectJob = decoded(R"({"data": {"k": ")" + body + R"("}})");
  const char* objectBytes =
      objectJob.Data.as_object().at("k").as_string().data();
  Result<std::vector<json::Value>> fromObject =
      requestList(std::move(objectJob.Data));
  ASSERT_TRUE(fromObject.has_value());
  ASSERT_EQ(fromObject->size(), 1u);
  EXPECT_EQ((*fromObject)[0].as_object().at("k").as_string().data(),
            objectBytes);
}

}  // namespace
}  // namespace jsonbatch::job
