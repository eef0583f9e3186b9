// The command line as a caller meets it: the built executable copied into a
// base folder, started from another folder, its exit status, output and
// logs checked.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/log_entries.h"
#include "support/scoped_env.h"
#include "support/temp_folder.h"

namespace jsonbatch {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUsage =
    "usage: jsonbatch NAME | -clearLogs | -clear NAME\n";

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The base folder sits two levels down in the test's own folder, so that
// names climbing out of it with ".." still land in folders the test owns,
// even if the program were wrong to follow them:
//   root/up/base/jsonbatch   the executable and its base folder
//   root/up/x/sentinel       where "../x" leads; must survive every run
//   root/elsewhere/          the working folder of every run
//   root/tmp/                TMPDIR of every run, home of the fallback log
class Deployment {
 public:
  Deployment()
      : base_(temp_.path() / "up" / "base"),
        outside_(temp_.path() / "up" / "x"),
        elsewhere_(temp_.path() / "elsewhere"),
        tmp_(temp_.path() / "tmp") {
    for (const fs::path& folder : {base_, outside_, elsewhere_, tmp_}) {
      fs::create_directories(folder);
    }
    std::error_code error;
    fs::copy_file(JSONBATCH_EXECUTABLE, base_ / "jsonbatch", error);
    if (error) ADD_FAILURE() << "cannot copy the executable: " << error;
    writeFile(outside_ / "sentinel", "keep me");
  }

  const fs::path& base() const { return base_; }
  const fs::path& outside() const { return outside_; }
  fs::path errorsLog() const { return base_ / "errors.log"; }
  fs::path fallbackLog() const { return tmp_ / "jsonbatch-errors.log"; }

  test::ProcessOutcome run(const std::vector<std::string>& arguments) const {
    test::ScopedEnv tmpdir("TMPDIR", tmp_.string());
    return test::runProcess(base_ / "jsonbatch", arguments, elsewhere_);
  }

  // Everything the test put outside the base folder is still there.
  void expectOutsideUntouched() const {
    EXPECT_EQ(test::readFile(outside_ / "sentinel"), "keep me");
    EXPECT_TRUE(fs::exists(base_ / "jsonbatch"));
  }

 private:
  test::TempFolder temp_;
  fs::path base_;
  fs::path outside_;
  fs::path elsewhere_;
  fs::path tmp_;
};

// The messages of a log's entries; none when the file is missing.
std::vector<std::string> logMessages(const fs::path& path) {
  std::vector<std::string> messages;
  if (!fs::exists(path)) return messages;
  std::optional<std::vector<test::LogEntry>> entries =
      test::parseLogEntries(test::readFile(path));
  if (!entries) {
    ADD_FAILURE() << path << " is not a sequence of entries:\n"
                  << test::readFile(path);
    return messages;
  }
  for (const test::LogEntry& entry : *entries) {
    EXPECT_EQ(entry.file, "error_log.cpp");
    messages.push_back(entry.message);
  }
  return messages;
}

std::string shown(const std::vector<std::string>& arguments) {
  std::string text;
  for (const std::string& argument : arguments) text += "[" + argument + "]";
  return text;
}

struct UsageCase {
  std::vector<std::string> arguments;
  std::string complaint;  // the line before the usage text, if any
};

TEST(CommandLine, NotUnderstoodShowsTheUsageAndChangesNothing) {
  Deployment deployment;
  writeFile(deployment.errorsLog(), "earlier entry\n");
  fs::create_directories(deployment.base() / "job");
  writeFile(deployment.base() / "job" / "data.json", "[]");
  const UsageCase cases[] = {
      {{}, ""},
      {{"-clearlogs"}, "jsonbatch: unknown option \"-clearlogs\"\n"},
      {{"-CLEARLOGS"}, "jsonbatch: unknown option \"-CLEARLOGS\"\n"},
      {{"-CLEAR", "job"}, "jsonbatch: unknown option \"-CLEAR\"\n"},
      {{"-Clear", "job"}, "jsonbatch: unknown option \"-Clear\"\n"},
      {{"-clear"}, "jsonbatch: -clear needs a folder name\n"},
      {{"-clearLogs", "job"}, "jsonbatch: too many arguments\n"},
      {{"-clear", "job", "job"}, "jsonbatch: too many arguments\n"},
      {{"job", "job"}, "jsonbatch: too many arguments\n"},
  };
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(shown(c.arguments));
    test::ProcessOutcome outcome = deployment.run(c.arguments);
    EXPECT_EQ(outcome.exitStatus, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, c.complaint + std::string(kUsage));
    EXPECT_EQ(test::readFile(deployment.errorsLog()), "earlier entry\n");
    EXPECT_FALSE(fs::exists(deployment.fallbackLog()));
    EXPECT_EQ(test::readFile(deployment.base() / "job" / "data.json"), "[]");
  }
  deployment.expectOutsideUntouched();
}

TEST(CommandLine, ClearLogsRemovesErrorsLogOnly) {
  Deployment deployment;
  writeFile(deployment.errorsLog(), "earlier entry\n");
  writeFile(deployment.fallbackLog(), "fallback entry\n");

  test::ProcessOutcome outcome = deployment.run({"-clearLogs"});
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
  EXPECT_FALSE(fs::exists(deployment.errorsLog()));
  EXPECT_EQ(test::readFile(deployment.fallbackLog()), "fallback entry\n");

  // Nothing to remove is no failure, and creates no log either.
  outcome = deployment.run({"-clearLogs"});
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
  EXPECT_FALSE(fs::exists(deployment.errorsLog()));
  deployment.expectOutsideUntouched();
}

TEST(CommandLine, ClearLogsRefusesAFolderNamedLikeTheLog) {
  Deployment deployment;
  fs::create_directories(deployment.errorsLog());
  test::ProcessOutcome outcome = deployment.run({"-clearLogs"});
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "jsonbatch: cannot clear the logs: " +
                             deployment.errorsLog().string() +
                             " is a folder, not a log\n");
  EXPECT_TRUE(fs::is_directory(deployment.errorsLog()));
  EXPECT_FALSE(fs::exists(deployment.fallbackLog()));
}

TEST(CommandLine, ClearRemovesAFolderInsideWithEverythingInIt) {
  Deployment deployment;
  const fs::path& base = deployment.base();
  fs::create_directories(base / "tmp1" / "a" / "b");
  writeFile(base / "tmp1" / "a" / "b" / "file", "x");
  // A link inside the removed tree goes with it; where it leads stays.
  fs::create_directory_symlink(deployment.outside(), base / "tmp1" / "out");
  fs::create_directories(base / "nest" / "inner");
  writeFile(base / "nest" / "inner" / "file", "x");
  writeFile(base / "nest" / "keep", "x");
  // An absolute name is taken inside the base folder. This one names the
  // sentinel's folder, so a program that let it replace the base folder
  // would remove that instead, and nothing outside the test's own folder.
  const std::string absolute = deployment.outside().string();
  const fs::path absoluteInside = base / deployment.outside().relative_path();
  fs::create_directories(absoluteInside / "sub");

  const std::vector<std::vector<std::string>> runs = {
      {"-clear", "tmp1"}, {"-clear", "nest/inner/"}, {"-clear", absolute}};
  for (const std::vector<std::string>& arguments : runs) {
    SCOPED_TRACE(shown(arguments));
    test::ProcessOutcome outcome = deployment.run(arguments);
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
  }
  EXPECT_FALSE(fs::exists(base / "tmp1"));
  EXPECT_FALSE(fs::exists(base / "nest" / "inner"));
  EXPECT_TRUE(fs::exists(base / "nest" / "keep"));
  EXPECT_FALSE(fs::exists(absoluteInside));
  EXPECT_TRUE(fs::is_directory(absoluteInside.parent_path()));
  // A clean removal leaves no log behind.
  EXPECT_FALSE(fs::exists(deployment.errorsLog()));
  EXPECT_FALSE(fs::exists(deployment.fallbackLog()));
  deployment.expectOutsideUntouched();
}

struct RefusalCase {
  std::string name;
  std::string why;
};

TEST(CommandLine, ClearRefusesAnythingButARealFolderStrictlyInside) {
  Deployment deployment;
  const fs::path& base = deployment.base();
  fs::create_directories(deployment.outside() / "inner");
  fs::create_directory_symlink(deployment.outside(), base / "link");
  fs::create_directories(base / "real");
  writeFile(base / "real" / "keep", "x");
  fs::create_directory_symlink(base / "real", base / "inlink");
  writeFile(base / "file", "x");

  const std::string outside = "it is outside the base folder";
  const std::string itself = "it is the base folder itself";
  const std::string missing = "there is no such folder in the base folder";
  const std::string leads =
      "it does not lead to a folder inside the base folder";
  const RefusalCase cases[] = {
      {"../x", outside},
      {"a/../../x", outside},
      {"..", outside},
      {"../base2", outside},
      // An absolute name is taken inside the base folder, where there is no
      // such folder; the real one outside is never reached.
      {deployment.outside().string(), missing},
      {".", itself},
      {"", itself},
      {"a/..", itself},
      {"../base", itself},
      {"link", leads},
      {"link/", leads},
      {"link/inner", leads},
      {"inlink", "it is a symbolic link, not a folder"},
      {"file", "it is not a folder"},
      {"jsonbatch", "it is not a folder"},
      {"missing", missing},
  };
  std::vector<std::string> expectedLog;
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE("[" + c.name + "]");
    const std::string text = "cannot clear \"" + c.name + "\": " + c.why;
    test::ProcessOutcome outcome = deployment.run({"-clear", c.name});
    EXPECT_EQ(outcome.exitStatus, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "jsonbatch: " + text + "\n");
    expectedLog.push_back(text);
    EXPECT_EQ(logMessages(deployment.errorsLog()), expectedLog);
  }
  EXPECT_FALSE(fs::exists(deployment.fallbackLog()));
  deployment.expectOutsideUntouched();
  EXPECT_TRUE(fs::is_directory(deployment.outside() / "inner"));
  EXPECT_TRUE(fs::is_symlink(base / "link"));
  EXPECT_TRUE(fs::is_symlink(base / "inlink"));
  EXPECT_TRUE(fs::exists(base / "real" / "keep"));
  EXPECT_TRUE(fs::exists(base / "file"));
}

TEST(CommandLine, JobNameOutsideTheBaseFolderIsRefusedBeforeAnythingIsRead) {
  Deployment deployment;
  writeFile(deployment.outside() / "data.json", "[]");
  const std::vector<std::string> names = {"../x", "a/../../x", "..",
                                          "../../up/x"};
  std::vector<std::string> expectedLog;
  for (const std::string& name : names) {
    SCOPED_TRACE("[" + name + "]");
    const std::string text =
        "job folder \"" + name + "\" is outside the base folder";
    test::ProcessOutcome outcome = deployment.run({name});
    EXPECT_EQ(outcome.exitStatus, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "jsonbatch: " + text + "\n");
    expectedLog.push_back(text);
    EXPECT_EQ(logMessages(deployment.errorsLog()), expectedLog);
  }
  EXPECT_EQ(test::readFile(deployment.outside() / "data.json"), "[]");
  EXPECT_FALSE(fs::exists(deployment.outside() / "result.json"));
  EXPECT_FALSE(fs::exists(deployment.fallbackLog()));
  deployment.expectOutsideUntouched();
}

// Names that stay inside, the base folder itself included, go to the job
// run; with no data.json there the run fails, and its failure is reported
// in both places.
TEST(CommandLine, JobNameInsideTheBaseFolderReachesTheRun) {
  Deployment deployment;
  // Were the absolute name not kept inside, it would find this job.
  writeFile(deployment.outside() / "data.json", "[]");
  const std::vector<std::string> names = {"missing", "a/b", ".", "",
                                          deployment.outside().string()};
  for (const std::string& name : names) {
    SCOPED_TRACE("[" + name + "]");
    test::ProcessOutcome outcome = deployment.run({name});
    EXPECT_EQ(outcome.exitStatus, 1);
    EXPECT_EQ(outcome.out, "");
    ASSERT_TRUE(outcome.err.starts_with("jsonbatch: ")) << outcome.err;
    ASSERT_TRUE(outcome.err.ends_with("\n")) << outcome.err;
    EXPECT_EQ(outcome.err.find("outside the base folder"), std::string::npos);
    const std::string text = outcome.err.substr(
        11, outcome.err.size() - std::string_view("jsonbatch: \n").size());
    std::vector<std::string> messages = logMessages(deployment.errorsLog());
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), text);
  }
  EXPECT_FALSE(fs::exists(deployment.outside() / "result.json"));
  EXPECT_FALSE(fs::exists(deployment.fallbackLog()));
  deployment.expectOutsideUntouched();
}

TEST(CommandLine, ErrorLogThatCannotBeOpenedFallsBackToTmpdirThenStderr) {
  Deployment deployment;
  fs::create_directories(deployment.errorsLog());
  const std::string text = "job folder \"../x\" is outside the base folder";

  test::ProcessOutcome outcome = deployment.run({"../x"});
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "jsonbatch: " + text + "\n");
  EXPECT_EQ(logMessages(deployment.fallbackLog()),
            std::vector<std::string>{text});
  EXPECT_TRUE(fs::is_empty(deployment.errorsLog()));

  // With the fallback blocked too, the entry itself reaches stderr.
  fs::remove(deployment.fallbackLog());
  fs::create_directories(deployment.fallbackLog());
  outcome = deployment.run({"../x"});
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_EQ(outcome.out, "");
  const std::size_t entryEnd = outcome.err.find('\n') + 1;
  std::optional<std::vector<test::LogEntry>> entries =
      test::parseLogEntries(outcome.err.substr(0, entryEnd));
  ASSERT_TRUE(entries) << outcome.err;
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].message, text);
  EXPECT_EQ(outcome.err.substr(entryEnd), "jsonbatch: " + text + "\n");
  EXPECT_TRUE(fs::is_empty(deployment.errorsLog()));
  EXPECT_TRUE(fs::is_empty(deployment.fallbackLog()));
  deployment.expectOutsideUntouched();
}

}  // namespace
}  // namespace jsonbatch
