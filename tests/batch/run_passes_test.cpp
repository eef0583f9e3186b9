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
#include "support/engine_exchanges.h"
#include "support/log_entries.h"
#include "support/result_text.h"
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
  void abandonAll() override {
    abandoned.assign(pending_.begin(), pending_.end());
    pending_.clear();
  }

  std::vector<Started> started;
  std::vector<std::uint64_t> abandoned;
  std::int64_t connections = 0;

 private:
  Answer answer_;
  std::deque<std::uint64_t> pending_;
  std::map<std::uint64_t, int> attempts_;
};

transport::HttpOutcome answered(int code, std::string statusText,
                                std::string body) {
  return test::answered(code, std::move(statusText), std::move(body),
                        "http://h/");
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
  std::vector<std::uint64_t> abandoned;
  PassesEnd end;
};

Ran run(std::size_t count, std::int64_t connPool, std::string method,
        std::vector<std::string> errlist,
        const ScriptedTransport::Answer& answer, StopRequests* stop = nullptr,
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
    state.throttle.startAt(connPool);
    state.mostInFlight = mostInFlight;
    state.result = ResultSlots(count, false);
    state.shared =
        makeRequestTemplate(std::move(method), state.url, "", "", {});
    ScriptedTransport transport(answer);
    transport.connections = std::min(connPool, mostInFlight);
    ran.end = runPasses(state, transport, log, {}, stop);
    EXPECT_TRUE(state.result.allFilled());
    EXPECT_EQ(transport.inFlight(), 0u);
    ran.started = transport.started;
    ran.abandoned = transport.abandoned;
    Result<std::string> text = test::resultText(state.result);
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
  const Ran ran = run(200, 50, "POST", {"429"}, tooMany, nullptr, 4);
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
// came before a check of the signal makes one halving.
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

std::vector<std::uint64_t> startedTags(const Ran& ran) {
  std::vector<std::uint64_t> tags;
  for (const Started& started : ran.started) tags.push_back(started.tag);
  return tags;
}

std::vector<std::uint64_t> upTo(std::uint64_t end) {
  std::vector<std::uint64_t> tags;
  for (std::uint64_t tag = 0; tag < end; ++tag) tags.push_back(tag);
  return tags;
}

// Asked to stop as element 5's answer, a 429, comes back: what is in flight
// ends as usual, the 429 is recorded since no pass follows, and nothing
// more goes out.
TEST(RunPasses, AskedToStopItSendsNothingMoreAndRecordsWhatItNeverSent) {
  StopRequests stop;
  const Ran ran = run(
      20, 4, "POST", {"429"},
      [&](std::uint64_t tag, int attempt) {
        if (tag != 5) return ok(tag, attempt);
        stop.request("SIGTERM");
        return tooMany(tag, attempt);
      },
      &stop);
  EXPECT_EQ(startedTags(ran), upTo(9));
  EXPECT_TRUE(ran.abandoned.empty());
  EXPECT_TRUE(ran.logged.empty());
  EXPECT_TRUE(ran.end.stopped);
  EXPECT_EQ(ran.end.notSent, 11u);
  EXPECT_EQ(ran.end.abandoned, 0u);
  for (std::size_t i = 0; i < 20; ++i) {
    if (i == 5) {
      EXPECT_EQ(ran.slots[i].at("error").at("status").as_double(), 429);
    } else if (i < 9) {
      EXPECT_EQ(ran.slots[i].at("n").as_double(), static_cast<double>(i));
    } else {
      EXPECT_EQ(reasonOf(ran.slots[i]), kNotSentReason);
      EXPECT_EQ(ran.slots[i].at("error").at("status").as_double(), 0);
      EXPECT_EQ(ran.slots[i].at("error").at("json").at("i").as_double(),
                static_cast<double>(i));
    }
  }
}

TEST(RunPasses, AskedTwiceItGivesUpWhatIsInFlight) {
  StopRequests stop;
  const Ran ran = run(
      12, 4, "POST", {},
      [&](std::uint64_t tag, int attempt) {
        if (tag == 1) {
          stop.request("SIGINT");
          stop.request("SIGINT");
        }
        return ok(tag, attempt);
      },
      &stop);
  EXPECT_EQ(startedTags(ran), upTo(5));
  EXPECT_EQ(ran.abandoned, (std::vector<std::uint64_t>{2, 3, 4}));
  EXPECT_EQ(ran.end.notSent, 7u);
  EXPECT_EQ(ran.end.abandoned, 3u);
  for (std::size_t i = 0; i < 12; ++i) {
    const std::string_view expected =
        i < 2 ? "" : (i < 5 ? kAbandonedReason : kNotSentReason);
    EXPECT_EQ(reasonOf(ran.slots[i]), expected) << i;
  }
}

// Asked while it waits to halve the limit after a 429: the halving is not
// made, and the refused element is not sent again.
TEST(RunPasses, AskedToStopWhileReactingItSendsNothingAgain) {
  StopRequests stop;
  const Ran ran = run(
      6, 2, "POST", {"429"},
      [&](std::uint64_t tag, int attempt) {
        if (tag == 0) return tooMany(tag, attempt);
        if (tag == 2) stop.request("SIGHUP");
        return ok(tag, attempt);
      },
      &stop);
  EXPECT_EQ(startedTags(ran), upTo(3));
  EXPECT_TRUE(reductions(ran).empty());
  EXPECT_EQ(ran.end.notSent, 4u);
  for (const std::size_t k : {0u, 3u, 4u, 5u}) {
    EXPECT_EQ(reasonOf(ran.slots[k]), kNotSentReason) << k;
  }
}

TEST(RunPasses, AskedBeforeItBeginsItSendsNothing) {
  StopRequests stop;
  stop.request("SIGTERM");
  const Ran ran = run(3, 4, "POST", {}, ok, &stop);
  EXPECT_TRUE(ran.started.empty());
  EXPECT_EQ(ran.end.notSent, 3u);
  EXPECT_EQ(stop.what(), "SIGTERM");
}

}  // namespace
}  // namespace jsonbatch::batch
