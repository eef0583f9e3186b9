// The line a person at a terminal sees while a job runs, and that nobody
// else sees.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/job_runner.h"
#include "support/text_files.h"

namespace jsonbatch::test {
namespace {

// Four at a time are answered; more than that get a 429, which the job
// names as an activating error.
constexpr char kThrottlingService[] = R"({"routes": [
    {"method": "POST", "prefix": "/",
     "response": {"delay": 0.05, "json": {"ok": true}},
     "throttle": {"above": 4, "body": "slow down"}}]})";

std::string jobFor(const ScriptedServer& server) {
  std::string data;
  for (int i = 0; i < 40; ++i)
    data += (i ? ",{\"n\":" : "{\"n\":") + std::to_string(i) + "}";
  return R"({"ssl": false, "base_Url": "127.0.0.1:)" +
         std::to_string(server.port()) +
         R"(", "url": "/v1", "method": "POST", "connPool": 8,
             "errlist": ["429"], "data": [)" +
         data + "]}";
}

TEST(Progress, ATerminalSeesTheRunGoAndTheLimitHalved) {
  const std::filesystem::path script = "/usr/bin/script";
  if (!std::filesystem::exists(script)) GTEST_SKIP() << "no script(1) here";
  ScriptedServer server = startServer(kThrottlingService);
  JobRunner job;
  std::filesystem::create_directories(job.folder());
  writeFile(job.folder() / "data.json", jobFor(server));

  // script(1) gives the program a pseudo-terminal and copies what it shows.
  const ProcessOutcome shown = runProcess(
      script,
      {"-q", "-e", "-c", job.base.executable().string() + " job", "/dev/null"},
      job.base.path().parent_path());
  ASSERT_EQ(shown.exitStatus, 0) << shown.out << shown.err;
  EXPECT_NE(shown.out.find("/40 filled, "), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find(" in flight, limit 8"), std::string::npos);
  EXPECT_NE(shown.out.find("limit 8 -> 4"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find(", pass 2"), std::string::npos);
  // Wiped at the end: blanks over the last line, the cursor back at its
  // start.
  const std::size_t lastRedraw = shown.out.rfind('\r', shown.out.size() - 2);
  ASSERT_NE(lastRedraw, std::string::npos);
  EXPECT_EQ(shown.out.find_first_not_of(' ', lastRedraw + 1),
            shown.out.size() - 1);
  EXPECT_TRUE(shown.out.ends_with("\r"));
  EXPECT_EQ(job.slots().size(), 40u);

  // A caller that reads the streams sees nothing of it.
  ASSERT_TRUE(server.reset());
  job.runText(jobFor(server));
  EXPECT_EQ(job.outcome.exitStatus, 0);
  EXPECT_EQ(job.outcome.err, "");
  EXPECT_EQ(job.outcome.out, "");
}

}  // namespace
}  // namespace jsonbatch::test
