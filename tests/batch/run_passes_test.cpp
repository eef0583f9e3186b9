// The passes against a transport of the test's own, which answers each
// request as the test says, one at a time in the order they were started.

#include "batch/run_passes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/reader.h"
#include "support/log_entries.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

namespace jsonbatch::batch {
namespace {

struct Started {
  std::uint64_t tag = 0;
  std::size_t inFlight = 0;  // this one included
  std::int64_t connections = 0;
};

class ScriptedTransport final : public transport::Transport {
 public:
  // Answers the `attempt`th request (from 0) of element `tag`.
  using Answer =
      std::function<transport::HttpOutcome(std::uint64_t tag, int attempt)>;

  explicit ScriptedTransport(Answer answer) : answer_(std::move(answer)) {}

  void start(transport::HttpRequest, std::uint64_t tag) override {
    pending_.push_back(tag);
    started.push_back({tag, pending_.size(), connections});
  }
  std::size_t inFlight() const override { return pending_.size(); }
  void waitForCompletions(std::vector<transport::HttpCompletion>& completed,
                          std::chrono::milliseconds) override {
    if (pending_.empty()) return;
    const std::uint64_t tag = pending_.front();
    pending_.pop_front();
    completed.push_back({tag, answer_(tag, attempts_[tag]++)});
  }
  void setConnectionsPerHost(std::int64_t limit) override {
    EXPECT_TRUE(pending_.empty())
        << "the limit changed with requests in flight";
    connections = limit;
  }
  void reuseBody(std::string) override {}

  std::vector<Started> started;
  std::int64_t connections = 0;

 private:
  Answer answer_;
  std::deque<std::uint64_t> pending_;
  std::map<std::uint64_t, int> attempts_;
};

transport::HttpOutcome answered(int code, std::string statusText,
                                std::string body) {
  transport::HttpOutcome outcome;
  outcome.response = transport::HttpResponse{code, std::move(statusText),
                                             std::move(body), "http://h/"};
  return outcome;
}

transport::HttpOutcome ok(std::uint64_t tag, int) {
  return answered(200, "200 OK", "{\"n\": " + std::to_string(tag) + "}");
}

transport::HttpOutcome tooMany(std::uint64_t, int) {
  return answered(429, "429 Too Many Requests", "slow down");
}

struct Ran {
  std::vector<json::Value> slots;
  std::vector<std::string> logged;
  std::vector<Started> started;
};

Ran run(std::size_t count, std::int64_t connPool, std::string method,
        std::vector<std::string> errlist,
        const ScriptedTransport::Answer& answer,
        std::int64_t mostInFlight = kMostInFlight) {
  test::TempFolder base;
  Ran ran;
  {
    log::ErrorLog log = log::ErrorLog::open(base.path());
    RunState state;
    for (std::size_t i = 0; i < count; ++i) {
      state.requests.push_back(json::Object{{"i", static_cast<double>(i)}});
    }
    state.url = "http://h/";
    state.errlist = std::move(errlist);
    state.throttle.limit = connPool;
    state.mostInFlight = mostInFlight;
    state.result = ResultSlots(count, false);
    state.shared =
        makeRequestTemplate(std::move(method), state.url, "", "", {});
    ScriptedTransport transport(answer);
    transport.connections = std::min(connPool, mostInFlight);
    runPasses(state, transport, log);
    EXPECT_TRUE(state.result.allFilled());
    EXPECT_EQ(transport.inFlight(), 0u);
    ran.started = transport.started;
    Result<std::string> text = state.result.finish();
    EXPECT_TRUE(text);
    Result<json::Value> whole = json::readJson(*text);
    EXPECT_TRUE(whole);
    for (const json::Value& slot : whole->at("data").get_array()) {
      ran.slots.push_back(slot);
    }
  }
  const std::string text =
      test::readFile(base.path() / std::string(log::errorLogName));
  if (std::optional<std::vector<test::LogEntry>> entries =
          test::parseLogEntries(text)) {
    for (const test::LogEntry& entry : *entries) {
      ran.logged.push_back(entry.message);
    }
  } else {
    ADD_FAILURE() << "not a log: " << text;
  }
  return ran;
}

std::vector<std::string> reductions(const Ran& ran) {
  std::vector<std::string> found;
  for (const std::string& message : ran.logged) {
    if (message.starts_with("Reduced threads to:")) found.push_back(message);
  }
  return found;
}

std::string reasonOf(const json::Value& slot) {
  const json::Value* error = slot.as_object().if_contains("error");
  return error == nullptr ? "" : std::string(error->at("reason").as_string());
}

TEST(RunPasses, SendsEachElementOnceWhenAllAreAnswered) {
  const Ran ran = run(7, 3, "POST", {"429"}, ok);
  ASSERT_EQ(ran.started.size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(ran.started[i].tag, i);
    EXPECT_LE(ran.started[i].inFlight, 3u);
    EXPECT_EQ(ran.slots[i].at("n").as_double(), static_cast<double>(i));
    EXPECT_EQ(ran.slots[i].at("index").as_double(), static_cast<double>(i));
  }
  EXPECT_TRUE(ran.logged.empty());
}

// The answers are stored on other threads, so the last one may be stored
// just between the run's looking and its waiting: a wait for that would
// never end. Many quick answers at small limits give it many chances.
TEST(RunPasses, AnAnswerStoredJustBeforeTheWaitDoesNotHangTheRun) {
  for (const std::int64_t limit : {1, 2}) {
    const Ran ran = run(20000, limit, "POST", {}, ok);
    EXPECT_EQ(ran.started.size(), 20000u);
  }
}

// From the default 50 down to 1, each limit held to, then records.
TEST(RunPasses, HalvesOnActivatingErrorsUntilOneThenRecordsThem) {
  const Ran ran = run(200, 50, "POST", {"429"}, tooMany);
  EXPECT_EQ(reductions(ran),
            (std::vector<std::string>{
                "Reduced threads to:25", "Reduced threads to:12",
                "Reduced threads to:6", "Reduced threads to:3",
                "Reduced threads to:1"}));
  for (const Started& started : ran.started) {
    EXPECT_LE(static_cast<std::int64_t>(started.inFlight), started.connections);
  }
  for (const json::Value& slot : ran.slots) {
    EXPECT_EQ(reasonOf(slot), "json: syntax error at offset 0");
    EXPECT_EQ(slot.at("error").at("status").as_double(), 429);
  }
}

// Fewer in flight than the job's limit where the process has descriptors
// for no more; the limit, and what it is halved to, stays the job's.
TEST(RunPasses, InFlightStaysWithinWhatTheDescriptorsAllow) {
  const Ran ran = run(200, 50, "POST", {"429"}, tooMany, 4);
  EXPECT_EQ(reductions(ran),
            (std::vector<std::string>{
                "Reduced threads to:25", "Reduced threads to:12",
                "Reduced threads to:6", "Reduced threads to:3",
                "Reduced threads to:1"}));
  std::size_t most = 0;
  for (const Started& started : ran.started) {
    most = std::max(most, started.inFlight);
    EXPECT_LE(started.connections, 4);
  }
  EXPECT_EQ(most, 4u);
}

TEST(RunPasses, TheCapOnInFlightLeavesDescriptorsForTheProgram) {
  EXPECT_EQ(mostInFlight(std::nullopt), kMostInFlight);
  const std::pair<std::uint64_t, std::int64_t> cases[] = {
      {1 << 20, kMostInFlight},
      {4096, 1016},
      {1024, 248},
      {256, 56},
      // Too few for even one exchange to be sure; one is still tried.
      {20, 1},
      {0, 1},
  };
  for (const auto& [openFiles, inFlight] : cases) {
    EXPECT_EQ(mostInFlight(openFiles), inFlight) << openFiles;
  }
}

TEST(RunPasses, ALimitOfOneNeverThrottles) {
  const Ran ran = run(4, 1, "POST", {"429"}, tooMany);
  EXPECT_TRUE(reductions(ran).empty());
  EXPECT_EQ(ran.started.size(), 4u);
  for (const json::Value& slot : ran.slots) EXPECT_NE(reasonOf(slot), "");
}

TEST(RunPasses, ALimitOfThreeGoesStraightToOne) {
  const Ran ran = run(10, 3, "POST", {"429"}, tooMany);
  EXPECT_EQ(reductions(ran), std::vector<std::string>{"Reduced threads to:1"});
}

// Element 2 is refused twice; only it is sent again, and every refusal that
// came before a look at the signal makes one halving.
TEST(RunPasses, SendsAgainOnlyWhatIsStillOpen) {
  const Ran ran =
      run(6, 8, "POST", {"429"}, [](std::uint64_t tag, int attempt) {
        if ((tag == 2 || tag == 3) && attempt < 2) return tooMany(tag, attempt);
        return ok(tag, attempt);
      });
  std::map<std::uint64_t, int> sends;
  for (const Started& started : ran.started) ++sends[started.tag];
  EXPECT_EQ(sends, (std::map<std::uint64_t, int>{
                       {0, 1}, {1, 1}, {2, 3}, {3, 3}, {4, 1}, {5, 1}}));
  EXPECT_EQ(reductions(ran),
            (std::vector<std::string>{"Reduced threads to:4",
                                      "Reduced threads to:2"}));
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(ran.slots[i].at("n").as_double(), static_cast<double>(i));
  }
}

// Elements that fail while being built are followed by no look at the
// signal; a run whose every element fails so must still end.
TEST(RunPasses, EndsWhenEveryElementFailsToBuildWithAnActivatingError) {
  const Ran ran = run(3, 50, "PUT", {"methods"}, ok);
  EXPECT_TRUE(ran.started.empty());
  EXPECT_EQ(reductions(ran).size(), 5u);
  for (const json::Value& slot : ran.slots) {
    EXPECT_EQ(reasonOf(slot), "Only two methods accepted :GET, POST.");
  }
}

TEST(RunPasses, AnEmptyListEndsAtOnce) {
  const Ran ran = run(0, 50, "POST", {}, ok);
  EXPECT_TRUE(ran.started.empty());
  EXPECT_TRUE(ran.slots.empty());
}

}  // namespace
}  // namespace jsonbatch::batch
