// Whole job runs: the built executable in a temporary base folder, a job
// folder beside it, and the scripted server on loopback as the service.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/job_runner.h"
#include "support/json_same.h"
#include "support/sample_result.h"
#include "support/scripted_server.h"
#include "support/skip_under_wine.h"
#include "support/text_files.h"

namespace jsonbatch {
namespace {

using test::compactJson;
using test::jobAt;
using test::JobRunner;
using test::numbered;
using test::ScriptedServer;
using test::startServer;
using test::withIndex;

bool anyStartsWith(const std::vector<std::string>& messages,
                   std::string_view start) {
  for (const std::string& message : messages) {
    if (message.starts_with(start)) return true;
  }
  return false;
}

TEST(JobRun, PostsEveryElementAndWritesAnswersInOrder) {
  ScriptedServer server = startServer(R"({"routes": [
      {"method": "POST", "path": "/echo",
       "response": {"echo": true, "delay": 0.01}}]})");
  JobRunner job;
  const json::Array elements = numbered(60);
  // "post" in any letter case is a POST.
  job.run(jobAt(server, "/echo",
                {{"method", "post"}, {"connPool", 7}, {"data", elements}}));

  EXPECT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;
  EXPECT_EQ(job.outcome.out, "");
  json::Array slots = job.slots();
  ASSERT_EQ(slots.size(), elements.size());
  for (std::size_t k = 0; k < slots.size(); ++k) {
    EXPECT_EQ(test::jsonDifference(slots[k], withIndex(elements[k], k)), "")
        << compactJson(slots[k]);
  }
  EXPECT_EQ(job.errorLog(), "");

  Result<test::ServerRecords> records = server.stop();
  ASSERT_TRUE(records);
  EXPECT_EQ(records->totalRequests, 60u);
  EXPECT_LE(records->maxInFlight, 7u);
  EXPECT_LE(records->totalConnections, 7u);
  EXPECT_EQ(records->requests.front().method, "POST");
  EXPECT_EQ(records->requests.front().body, R"({"n":0})");
}

TEST(JobRun, GetJoinsTextMembersToTheQuery) {
  ScriptedServer server = startServer(R"({"routes": [
      {"method": "GET", "path": "/find",
       "response": {"json": {"data": {"found": true}}}}]})");
  JobRunner job;
  job.run(jobAt(
      server, "/find?z=9&a=0",
      {{"method", "Get"},
       {"data",
        json::Array{json::Object{{"a", "1 2"}, {"b", 5}, {"c", "x&y"}}, 7}}}));

  EXPECT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;
  json::Array slots = job.slots();
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(compactJson(slots[0]), R"({"found":true,"index":0})");
  // A GET element that is not an object has no members to send: it gets a
  // record at home, without a request.
  EXPECT_EQ(test::recordDifference(
                slots[1],
                {.index = 1,
                 .status = 0,
                 .statusString = "",
                 .reason = "GET element must be a JSON object, not a number",
                 .url = server.url("/find?z=9&a=0"),
                 .json = 7}),
            "");
  Result<test::ServerRecords> records = server.stop();
  ASSERT_TRUE(records);
  ASSERT_EQ(records->requests.size(), 1u);
  EXPECT_EQ(records->requests[0].method, "GET");
  EXPECT_EQ(records->requests[0].target, "/find?a=0&a=1+2&c=x%26y&z=9");
}

// From the default limit of 50 a service that takes one request at a time
// makes the run halve five times. Each answer takes a while and every other
// request in flight meanwhile is refused at once, so each limit above 1
// meets a refusal.
TEST(JobRun, TheLimitHalvesFromFiftyAndNeverRunsAhead) {
  ScriptedServer server = startServer(R"({"routes": [
      {"method": "POST", "path": "/one",
       "response": {"json": {"ok": true}, "delay": 0.3},
       "throttle": {"above": 1, "body": "slow down"}}]})");
  JobRunner job;
  constexpr int kElements = 12;
  job.run(jobAt(server, "/one",
                {{"method", "POST"},
                 {"errlist", json::Array{"429"}},
                 {"data", numbered(kElements)}}));

  EXPECT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;
  const std::vector<std::string> messages = job.logMessages();
  EXPECT_EQ(test::reducedLimits(messages),
            (std::vector<std::int64_t>{25, 12, 6, 3, 1}));
  // The refusal's body is no JSON; its status text is what activates.
  EXPECT_TRUE(
      anyStartsWith(messages, "Activating error:\n429 Too Many Requests\n"))
      << job.errorLog();
  json::Array slots = job.slots();
  ASSERT_EQ(slots.size(), static_cast<std::size_t>(kElements));
  for (std::size_t k = 0; k < slots.size(); ++k) {
    EXPECT_EQ(compactJson(slots[k]),
              R"({"index":)" + std::to_string(k) + R"(,"ok":true})");
  }

  Result<test::ServerRecords> records = server.stop();
  ASSERT_TRUE(records);
  // The run waits for everything in flight before it halves, so the first
  // request under a new limit arrives alone, after refusals under the old
  // one. Within a limit nothing arrives alone after a refusal: the one
  // answer there takes 0.3 s, and the run sends on at once while it is
  // pending. So the records tell which limit each request came under, and
  // under each limit no more requests are in flight than it allows.
  const std::int64_t limits[] = {50, 25, 12, 6, 3, 1};
  std::size_t phase = 0;
  bool refusedInPhase = false;
  std::size_t answered = 0;
  for (const test::RecordedRequest& request : records->requests) {
    if (request.inFlight == 1 && refusedInPhase) {
      ++phase;
      refusedInPhase = false;
    }
    ASSERT_LT(phase, std::size(limits)) << "request " << request.index;
    EXPECT_LE(request.inFlight, static_cast<std::uint64_t>(limits[phase]))
        << "request " << request.index << " under the limit " << limits[phase];
    if (request.status == 429) refusedInPhase = true;
    if (request.status == 200) ++answered;
  }
  EXPECT_EQ(phase, std::size(limits) - 1);
  // Each element was answered once: a filled slot is never sent again.
  EXPECT_EQ(answered, static_cast<std::size_t>(kElements));
}

// What an activating error does at the limit 1, what a 429 that the checks
// pass does, and that a service's own error text can activate too.
TEST(JobRun, ActivatingErrorsByStatusTextAndByReason) {
  struct Case {
    const char* name;
    const char* responses;  // the route's, used in turn
    int connPool;
    const char* errlist;
    // Every slot, "{index}" standing for the element's position and "{url}"
    // for the job's address.
    const char* slot;
    std::vector<std::int64_t> reduced;
    const char* activating;  // the one activating message, or none
    std::uint64_t requests;
  };
  const Case cases[] = {
      {"an activating error at the limit 1 is a record",
       R"([{"status": 429, "json": {"detail": "slow down"}}])",
       1,
       "429",
       R"({"index": {index}, "error": {"status": 429,
           "statusString": "429 Too Many Requests", "reason": "slow down",
           "url": "{url}", "json": {"n": {index}}}})",
       {},
       nullptr,
       4},
      {"a 429 whose body passes the checks is an answer",
       R"([{"status": 429, "json": {"queued": true}}])",
       4,
       "429",
       R"({"index": {index}, "queued": true})",
       {},
       nullptr,
       4},
      {"a detail text activates whatever the status",
       R"([{"json": {"detail": "quota exceeded"}}, {"json": {"ok": true}}])",
       4,
       "quota",
       R"({"index": {index}, "ok": true})",
       {2},
       "Activating error:\n200 OK\nquota exceeded",
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server = startServer(R"({"routes": [
        {"method": "POST", "path": "/limited", "responses": )" +
                                        std::string(c.responses) + "}]}");
    JobRunner job;
    job.run(jobAt(server, "/limited",
                  {{"method", "POST"},
                   {"connPool", c.connPool},
                   {"errlist", json::Array{"", c.errlist}},
                   {"data", numbered(4)}}));
    ASSERT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;

    json::Array slots = job.slots();
    ASSERT_EQ(slots.size(), 4u);
    for (std::size_t k = 0; k < slots.size(); ++k) {
      const std::string expected = test::fillIn(
          c.slot,
          {{"{index}", std::to_string(k)}, {"{url}", server.url("/limited")}});
      EXPECT_EQ(test::jsonDifference(slots[k], test::parseJson(expected)), "")
          << compactJson(slots[k]);
    }
    const std::vector<std::string> messages = job.logMessages();
    EXPECT_EQ(test::reducedLimits(messages), c.reduced);
    std::vector<std::string> activating;
    for (const std::string& message : messages) {
      if (message.starts_with("Activating error:"))
        activating.push_back(message);
    }
    if (c.activating == nullptr) {
      EXPECT_EQ(activating, std::vector<std::string>{});
    } else {
      EXPECT_EQ(activating, std::vector<std::string>{c.activating});
    }
    Result<test::ServerRecords> records = server.stop();
    ASSERT_TRUE(records);
    EXPECT_EQ(records->totalRequests, c.requests);
  }
}

TEST(JobRun, FailuresThatActivateOnEveryElementStillEnd) {
  // Every element fails to build, and the failure activates: the run must
  // lower the limit to 1 and then give each element its record.
  JobRunner job;
  job.run(jobAt("127.0.0.1:9", "/x",
                {{"method", "PUT"},
                 {"connPool", 8},
                 {"errlist", json::Array{"Only two"}},
                 {"data", numbered(5)}}));

  EXPECT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;
  const std::vector<std::string> messages = job.logMessages();
  EXPECT_EQ(test::reducedLimits(messages),
            (std::vector<std::int64_t>{4, 2, 1}));
  // Each element activates once under each limit above 1; a failure made
  // at home has no status text.
  std::size_t activating = 0;
  for (const std::string& message : messages) {
    if (!message.starts_with("Activating error:")) continue;
    ++activating;
    EXPECT_EQ(message,
              "Activating error:\n\nOnly two methods accepted :GET, POST.");
  }
  EXPECT_EQ(activating, 15u);
  json::Array slots = job.slots();
  ASSERT_EQ(slots.size(), 5u);
  for (std::size_t k = 0; k < slots.size(); ++k) {
    EXPECT_EQ(test::recordDifference(
                  slots[k], {.index = static_cast<std::int64_t>(k),
                             .status = 0,
                             .statusString = "",
                             .reason = "Only two methods accepted :GET, POST.",
                             .url = "http://127.0.0.1:9/x",
                             .json = numbered(5)[k]}),
              "");
  }
}

// The example of the result file's layout, byte for byte: a method that
// cannot be sent, an address of the scheme alone, one element. The file's
// mode is what creating it with 0777 gives under the umask.
TEST(JobRun, AnElementThatCannotBeSentIsWrittenAsItsRecord) {
  JobRunner job;
  job.runText(R"({"method": "PUT", "base_Url": "", "url": "",
                  "data": [{"b": true, "a": 1.50}]})");
  EXPECT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;
  EXPECT_EQ(job.resultText(), test::kSampleResult);
  // Windows has no mode bits, and the file is not read-only there.
  const std::filesystem::perms mode =
      std::filesystem::status(job.folder() / "result.json").permissions();
  if (test::testingWindowsExecutable()) {
    EXPECT_NE(mode & std::filesystem::perms::owner_write,
              std::filesystem::perms::none);
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(mode, std::filesystem::perms::all &
                        ~static_cast<std::filesystem::perms>(mask));
  }
}

// A refused connection is a failed exchange: no status, the client's words.
TEST(JobRun, AnUnreachableServiceGivesEveryElementARecord) {
  ScriptedServer server = startServer("{}");
  const int port = server.port();
  ASSERT_TRUE(server.stop());
  const std::string address =
      "http://127.0.0.1:" + std::to_string(port) + "/gone";
  JobRunner job;
  const json::Array elements = numbered(8);
  job.run(jobAt("127.0.0.1:" + std::to_string(port), "/gone",
                {{"method", "POST"}, {"connPool", 4}, {"data", elements}}));

  EXPECT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;
  json::Array slots = job.slots();
  ASSERT_EQ(slots.size(), 8u);
  for (std::size_t k = 0; k < slots.size(); ++k) {
    EXPECT_EQ(
        test::recordDifference(
            slots[k], {.index = static_cast<std::int64_t>(k),
                       .status = 0,
                       .statusString = "",
                       .reason = "Post \"" + address + "\": connection refused",
                       .url = address,
                       .json = elements[k]}),
        "");
  }
  EXPECT_EQ(job.errorLog(), "");
}

// With no host there is nothing to look up: every element fails before a
// name lookup would start, however many there are. A run that looked each
// one up would run into the runner's time limit.
TEST(JobRun, AnEmptyBaseUrlFailsEveryElementAtOnce) {
  JobRunner job;
  job.timeLimit = std::chrono::seconds(30);
  constexpr int kElements = 500;
  const json::Array elements = numbered(kElements);
  job.run({{"base_Url", ""},
           {"url", "/path"},
           {"method", "POST"},
           {"connPool", 2},
           {"data", elements}});

  ASSERT_FALSE(job.outcome.timedOut);
  EXPECT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;
  json::Array slots = job.slots();
  ASSERT_EQ(slots.size(), static_cast<std::size_t>(kElements));
  for (std::size_t k = 0; k < slots.size(); ++k) {
    EXPECT_EQ(test::recordDifference(
                  slots[k],
                  {.index = static_cast<std::int64_t>(k),
                   .status = 0,
                   .statusString = "",
                   .reason = R"(Post "https:///path": no host in request URL)",
                   .url = "https:///path",
                   .json = elements[k]}),
              "");
  }
  EXPECT_EQ(job.errorLog(), "");
}

TEST(JobRun, OriginalAnswerAloneAndListsOfNone) {
  ScriptedServer server = startServer(R"({"routes": [
      {"path": "/orig", "response": {"json": {"data": {"kept": "whole"}}}}]})");
  struct Case {
    const char* name;
    json::Object job;  // besides the address and the method
    const char* result;
  };
  const Case cases[] = {
      // Slot 0 alone, the top level with everything "data" got.
      {"origResp, three elements",
       {{"origResp", true}, {"data", numbered(3)}},
       R"({"data":{"index":0,"kept":"whole"},"index":0})"},
      {"origResp as the text true",
       {{"origResp", "true"}, {"data", numbered(1)}},
       R"({"data":{"index":0,"kept":"whole"},"index":0})"},
      {"origResp, no element",
       {{"origResp", true}, {"data", json::Array{}}},
       "null"},
      {"no element", {{"data", json::Array{}}}, "{\n\t\"data\": []\n}"},
      {"a text other than {}", {{"data", "[1]"}}, "{\n\t\"data\": []\n}"},
      {"the text {}: one empty object",
       {{"data", "{}"}},
       R"({"data":[{"index":0,"kept":"whole"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Object members = c.job;
    members["method"] = "POST";
    JobRunner job;
    job.run(jobAt(server, "/orig", members));
    EXPECT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;
    // The empty list is shown as the file holds it, the rest as values.
    if (std::string_view(c.result).starts_with("{\n")) {
      EXPECT_EQ(job.resultText(), c.result);
    } else {
      EXPECT_EQ(compactJson(job.result()), c.result) << job.resultText();
    }
  }
  Result<test::ServerRecords> records = server.stop();
  ASSERT_TRUE(records);
  ASSERT_EQ(records->totalRequests, 5u);
  EXPECT_EQ(records->requests.back().body, "{}");
}

TEST(JobRun, AJobThatCannotStartLeavesTheResultAsItWas) {
  JobRunner job;
  std::filesystem::create_directories(job.folder());
  test::writeFile(job.folder() / "result.json", "earlier");
  job.runText("{\"data\": [1,]}");

  EXPECT_EQ(job.outcome.exitStatus, 0);
  EXPECT_NE(job.outcome.out.find("invalid JSON string: "), std::string::npos)
      << job.outcome.out;
  EXPECT_NE(job.errorLog().find("invalid JSON string: "), std::string::npos);
  EXPECT_EQ(job.resultText(), "earlier");
}

// "data" that holds no request list stops the job before anything is
// sent; the run names itself in the text it prints and logs.
TEST(JobRun, AJobWhoseDataHoldsNoRequestsCannotStart) {
  constexpr std::string_view kText =
      "Cannot read request from JSON \n func: callTessvan desc: requests, err "
      "= requestList(std::move(job.Data))";
  for (std::string_view text : {R"({"url": "x"})", R"({"data": null})",
                                R"({"data": true})", R"({"data": 7})"}) {
    SCOPED_TRACE(text);
    JobRunner job;
    job.runText(std::string(text));
    EXPECT_EQ(job.outcome.exitStatus, 0);
    EXPECT_EQ(job.outcome.out, std::string(kText) + "\n");
    EXPECT_EQ(job.logMessages(),
              std::vector<std::string>{
                  std::string(kText) +
                  "\n (func: main desc: err = callTessvan(&arg))"});
    EXPECT_FALSE(std::filesystem::exists(job.folder() / "result.json"));
  }
}

// The requests went out and were answered: a result that cannot be written
// is the log's business, and the run ends as any other.
TEST(JobRun, AResultThatCannotBeWrittenIsLogged) {
  ScriptedServer server = startServer(R"({"routes": [
      {"path": "/x", "response": {"json": {"ok": true}}}]})");
  JobRunner job;
  // A folder where the file would go cannot be opened as one.
  std::filesystem::create_directories(job.folder() / "result.json");
  job.run(jobAt(server, "/x", {{"method", "POST"}, {"data", numbered(2)}}));

  EXPECT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;
  EXPECT_EQ(job.outcome.out, "");
  const std::vector<std::string> messages = job.logMessages();
  ASSERT_EQ(messages.size(), 1u) << job.errorLog();
  // The file layer's words, then the run's context line.
  const std::size_t context = messages[0].find("\n (func: callTessvan desc: ");
  EXPECT_TRUE(context != std::string::npos && context > 0 &&
              messages[0].ends_with(")"))
      << messages[0];
  EXPECT_TRUE(std::filesystem::is_directory(job.folder() / "result.json"));
  Result<test::ServerRecords> records = server.stop();
  ASSERT_TRUE(records);
  EXPECT_EQ(records->totalRequests, 2u);
}

// A "connPool" above what the process may open runs to the end all the
// same, its answers written: the run raises its limit on open files as far
// as the system lets it and keeps in flight only what that limit holds.
TEST(JobRun, AConnPoolBeyondTheOpenFileLimitStillWritesEveryAnswer) {
  SKIP_UNDER_WINE(
      "prlimit's limit on open files is Linux's, which a Windows program's "
      "sockets do not count against");
  if (access("/usr/bin/prlimit", X_OK) != 0) {
    GTEST_SKIP() << "prlimit is not installed";
  }
  ScriptedServer server = startServer(R"({"routes": [
      {"method": "POST", "path": "/echo",
       "response": {"echo": true, "delay": 0.5}}]})");
  const json::Array elements = numbered(1200);
  struct Case {
    const char* openFiles;  // soft:hard
    // More than the soft limit allows at once: it was raised.
    std::uint64_t moreInFlightThan;
  };
  const Case cases[] = {{"1024:1024", 1}, {"256:2048", 256}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.openFiles);
    ASSERT_TRUE(server.reset());
    JobRunner job;
    job.launcher = {"/usr/bin/prlimit", std::string("--nofile=") + c.openFiles,
                    "--"};
    job.run(
        jobAt(server, "/echo",
              {{"method", "POST"}, {"connPool", 2000}, {"data", elements}}));

    EXPECT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;
    EXPECT_EQ(job.errorLog(), "");
    json::Array slots = job.slots();
    ASSERT_EQ(slots.size(), elements.size());
    std::size_t wrong = 0;
    for (std::size_t k = 0; k < slots.size(); ++k) {
      if (slots[k] != withIndex(elements[k], k) && ++wrong <= 5) {
        ADD_FAILURE() << "slot " << k << ": " << compactJson(slots[k]);
      }
    }
    EXPECT_EQ(wrong, 0u);
    Result<test::ServerRecords> records = server.records();
    ASSERT_TRUE(records) << records.error().text;
    EXPECT_EQ(records->totalRequests, elements.size());
    EXPECT_GT(records->maxInFlight, c.moreInFlightThan);
  }
}

// The text of a job posting `count` numbered elements to `path` on
// `server`.
std::string postingJob(const ScriptedServer& server, std::string_view path,
                       int count) {
  return compactJson(
      jobAt(server, path, {{"method", "POST"}, {"data", numbered(count)}}));
}

// A job folder is reached from the base folder without following a link on
// the way, wherever the link points; the job folder itself may be one, and
// the run then reads and writes where it points.
TEST(JobRun, NoLinkOnTheWayToAJobFolderButTheFolderItselfMayBeOne) {
  ScriptedServer server = startServer(R"({"routes": [
      {"path": "/x", "response": {"json": {"ok": true}}}]})");
  JobRunner job;
  const std::filesystem::path outside = job.base.outside();
  std::filesystem::create_directories(outside / "job");
  test::writeFile(outside / "job" / "data.json", postingJob(server, "/x", 1));
  std::filesystem::create_directory_symlink(outside, job.base.path() / "link");
  std::filesystem::create_directory_symlink(outside / "job",
                                            job.base.path() / "joblink");

  test::ProcessOutcome refused = job.base.run({"link/job"});
  EXPECT_EQ(refused.exitStatus, 0);
  const std::string file =
      test::shownPath(job.base.path() / "link" / "job" / "data.json");
  EXPECT_TRUE(refused.out.starts_with("open " + file +
                                      ": too many levels of symbolic links\n"))
      << refused.out;
  EXPECT_FALSE(std::filesystem::exists(outside / "job" / "result.json"));

  test::ProcessOutcome ran = job.base.run({"joblink"});
  EXPECT_EQ(ran.exitStatus, 0);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(test::readFile(outside / "job" / "result.json"),
            "{\n\t\"data\": [\n\t\t{\n\t\t\t\"index\": 0,\n\t\t\t\"ok\": "
            "true\n\t\t}\n\t]\n}");
  Result<test::ServerRecords> records = server.stop();
  ASSERT_TRUE(records);
  EXPECT_EQ(records->totalRequests, 1u);
}

// Whoever writes a job folder may keep its job file elsewhere, but never
// choose where the run writes: data.json may be a link to a job file
// outside, while result.json as a link, to a file that is there or not, is
// a write failure, logged, and neither the link nor what it leads to
// changes.
TEST(JobRun, AResultFileThatIsALinkIsNeverWrittenThrough) {
  SKIP_UNDER_WINE(
      "wine writes through a Unix symbolic link to a file, and wine 8 makes "
      "no link of its own (no symbolic links, no junctions) that the program "
      "could recognise at result.json");
  ScriptedServer server = startServer(R"({"routes": [
      {"path": "/x", "response": {"json": {"ok": true}}}]})");
  JobRunner job;
  const std::filesystem::path outside = job.base.outside();
  const std::filesystem::path result = job.folder() / "result.json";
  std::filesystem::create_directories(job.folder());
  test::writeFile(outside / "target", "keep me");
  test::writeFile(outside / "data.json", postingJob(server, "/x", 2));
  std::filesystem::create_symlink(outside / "data.json",
                                  job.folder() / "data.json");

  const std::string failure =
      "open " + test::shownPath(result) +
      ": too many levels of symbolic links\n (func: callTessvan desc: err = "
      "writeResultFile(jobFolder, prettyJSON))";
  std::vector<std::string> expectedLog;
  for (const std::filesystem::path& target :
       {outside / "target", outside / "new"}) {
    SCOPED_TRACE(target);
    std::filesystem::remove(result);
    std::filesystem::create_symlink(target, result);
    test::ProcessOutcome outcome = job.base.run({"job"});
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    // The first run's answers stay in its journal, which the second takes
    // them from.
    if (expectedLog.size() == 1) {
      expectedLog.push_back("Carried on from " +
                            test::shownPath(job.folder() / "run.journal") +
                            ": 2 of 2 elements taken from it");
    }
    expectedLog.push_back(failure);
    EXPECT_EQ(job.logMessages(), expectedLog);
    EXPECT_EQ(std::filesystem::read_symlink(result), target);
  }
  EXPECT_EQ(test::readFile(outside / "target"), "keep me");
  EXPECT_FALSE(std::filesystem::exists(outside / "new"));
  // The first run read the job through its link and sent it; the second
  // had every answer from the journal.
  Result<test::ServerRecords> records = server.stop();
  ASSERT_TRUE(records);
  EXPECT_EQ(records->totalRequests, 2u);
}

// A job name is taken inside the base folder. One that climbs out of it is
// refused before anything is read, sent or written, even where a job lies
// ready: here a folder "outside" beside the base folder, inside the test's
// own temporary folder.
TEST(JobRun, AJobNameThatLeadsOutOfTheBaseFolderIsRefused) {
  ScriptedServer server = startServer(R"({"routes": [
      {"path": "/out", "response": {"json": {"read": true}}}]})");
  JobRunner job;
  const std::filesystem::path outside = job.base.outside();
  const std::string jobText = postingJob(server, "/out", 2);
  test::writeFile(outside / "data.json", jobText);
  std::filesystem::create_directories(job.base.path() / "inner");

  for (const std::string name :
       {"../outside", "inner/../../outside", "./../outside/"}) {
    SCOPED_TRACE(name);
    test::ProcessOutcome outcome = job.base.run({name});
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_NE(outcome.out.find("outside the base folder"), std::string::npos)
        << outcome.out;
    EXPECT_TRUE(outcome.out.ends_with('\n'));
  }
  EXPECT_EQ(test::readFile(outside / "data.json"), jobText);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside),
                          std::filesystem::directory_iterator()),
            1);
  const std::vector<std::string> messages = job.logMessages();
  EXPECT_EQ(messages.size(), 3u);
  for (const std::string& message : messages) {
    EXPECT_NE(message.find("outside the base folder"), std::string::npos)
        << message;
  }
  Result<test::ServerRecords> records = server.stop();
  ASSERT_TRUE(records);
  EXPECT_EQ(records->totalRequests, 0u);
  EXPECT_EQ(records->totalConnections, 0u);
}

}  // namespace
}  // namespace jsonbatch
