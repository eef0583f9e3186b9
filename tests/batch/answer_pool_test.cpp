// The pool that reads answers as they arrive and stores them off the run's
// thread: what it stores must be what the whole body would have given, and
// its count of what is in flight must go down only after the slot is filled
// or the throttle signalled. `make tsan` runs these under ThreadSanitizer.

#include "batch/answer_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/text_reader.h"
#include "json/writer.h"
#include "support/engine_exchanges.h"
#include "support/result_text.h"
#include "support/temp_folder.h"

namespace jsonbatch::batch {
namespace {

transport::HttpCompletion answered(std::uint64_t tag, int code,
                                   std::string body) {
  return {tag, test::answered(code, std::to_string(code) + " Fine",
                              std::move(body), "http://h/")};
}

// Bodies of every shape the worker tells apart.
const std::vector<std::string>& bodies() {
  static const std::vector<std::string> all = {
      R"({"b": 1, "a": [true, null, "x\u00e9"], "index": 9})",
      R"([{"n": 1}, {"n": 2, "s": "\ud800"}])",
      R"([{"only": 1e2}])",
      "[]",
      "null",
      R"({"ErrorType": 1, "ErrorItems": [{"ErrorMessage": "no such item"}]})",
      R"({"detail": "gone"})",
      R"({"data": {"k": 1}, "error_message": [{"annotation": "late"}]})",
      "{\"cut\": [1, 2, 3",
      "not json",
      "",
      "  [1, 2]  ",
      R"({"long": ")" + std::string(200000, 'y') + R"(", "e": 1e0000000001})",
  };
  return all;
}

struct Stored {
  std::string text;  // result.json
  bool signalled = false;
};

// Stores every body once, whole or cut into pieces of `piece` bytes, on
// `threads` pool threads.
Stored storeAll(std::size_t piece, std::size_t threads,
                const std::vector<std::string>& errlist = {}) {
  test::TempFolder base;
  log::ErrorLog log = log::ErrorLog::open(base.path());
  Throttle throttle{8, false};
  const std::vector<std::string>& all = bodies();
  ResultSlots result(all.size(), false);
  std::vector<json::Value> requests(all.size(), json::Object{{"q", 1}});
  const StoreContext context{throttle, log,         errlist,
                             false,    "http://h/", result};
  {
    AnswerPool pool(context, requests, threads, {});
    for (std::size_t k = 0; k < all.size(); ++k) pool.expect(k);
    // Pieces of every body in turn, as several exchanges arrive at once.
    std::vector<std::size_t> sent(all.size(), 0);
    for (bool more = piece != 0; more;) {
      more = false;
      for (std::size_t k = 0; k < all.size(); ++k) {
        const std::string& body = all[k];
        if (sent[k] >= body.size()) continue;
        const std::size_t size = std::min(piece, body.size() - sent[k]);
        pool.take(k, std::string_view(body).substr(sent[k], size));
        sent[k] += size;
        more = true;
      }
    }
    for (std::size_t k = 0; k < all.size(); ++k) {
      pool.complete(answered(k, 200, piece == 0 ? all[k] : std::string()));
    }
    while (pool.unstored() != 0) {
      pool.waitForStored(pool.unstored(), std::chrono::seconds(10));
    }
  }
  Stored stored;
  stored.signalled = throttle.poll();
  Result<std::string> text = test::resultText(result);
  EXPECT_TRUE(text);
  stored.text = text ? *text : std::string();
  return stored;
}

TEST(AnswerPool, StoresWhatTheWholeBodyWouldGiveHoweverItArrives) {
  const Stored whole = storeAll(0, 1);
  for (std::size_t piece : {1U, 3U, 7U, 4096U}) {
    for (std::size_t threads : {1U, 3U}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece) + ", " +
                   std::to_string(threads) + " threads");
      EXPECT_EQ(storeAll(piece, threads).text, whole.text);
    }
  }
  // The reasons tell the shapes apart, so the slots really differ.
  EXPECT_NE(whole.text.find("Result is empty"), std::string::npos);
  EXPECT_NE(whole.text.find("Body response is empty"), std::string::npos);
  EXPECT_NE(whole.text.find("unexpected end of text at offset 16"),
            std::string::npos);
}

// A redirect that turned out to be one only after part of its body went to
// the pool: that part is forgotten, and the next hop's body is the answer.
TEST(AnswerPool, AnAbandonedBodyStartsAgain) {
  test::TempFolder base;
  log::ErrorLog log = log::ErrorLog::open(base.path());
  Throttle throttle{8, false};
  ResultSlots result(1, false);
  const std::vector<std::string> errlist;
  std::vector<json::Value> requests(1, json::Object{});
  const StoreContext context{throttle, log,         errlist,
                             false,    "http://h/", result};
  {
    AnswerPool pool(context, requests, 2, {});
    pool.expect(0);
    pool.take(0, "<html>moved");
    pool.abandon(0);
    pool.take(0, R"({"a")");
    pool.take(0, ": 1}");
    pool.complete(answered(0, 200, ""));
    pool.waitForStored(1, std::chrono::seconds(10));
    EXPECT_EQ(pool.unstored(), 0U);
  }
  Result<std::string> text = test::resultText(result);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n\t\"data\": [\n\t\t{\n\t\t\t\"a\": 1,\n\t\t\t\"index\": "
            "0\n\t\t}\n\t]\n}");
}

// Chunks go back to the run's thread for reuse while other bodies are
// still arriving; none of their bytes may be lost to a reused chunk.
TEST(AnswerPool, KeepsEveryPieceWhileChunksAreReused) {
  test::TempFolder base;
  log::ErrorLog log = log::ErrorLog::open(base.path());
  Throttle throttle{8, false};
  ResultSlots result(2, true);
  const std::vector<std::string> errlist;
  std::vector<json::Value> requests(2, json::Object{});
  const StoreContext context{throttle, log, errlist, true, "http://h/", result};
  const std::string large = "[\"" + std::string(300000, 'z') + "\"]";
  {
    AnswerPool pool(context, requests, 1, {});
    pool.expect(0);
    pool.expect(1);
    pool.take(0, R"({"first": )");
    // Element 1's body goes through whole chunks, which come back spare.
    pool.take(1, large);
    pool.complete(answered(1, 200, ""));
    pool.waitForStored(2, std::chrono::seconds(10));
    pool.take(0, R"("piece", "second": 2})");
    pool.complete(answered(0, 200, ""));
    pool.waitForStored(1, std::chrono::seconds(10));
  }
  Result<std::string> text = test::resultText(result);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n\t\"first\": \"piece\",\n\t\"index\": 0,\n\t\"second\": 2\n}");
}

// The run gives an answer's place to the next request as soon as the count
// goes down, and polls the signal right after: an activating error must be
// signalled by then, and a slot filled.
TEST(AnswerPool, CountsAnAnswerInFlightUntilItIsStoredOrSignalled) {
  test::TempFolder base;
  log::ErrorLog log = log::ErrorLog::open(base.path());
  Throttle throttle{8, false};
  constexpr std::size_t kCount = 64;
  ResultSlots result(kCount, false);
  const std::vector<std::string> errlist = {"Too Many"};
  std::vector<json::Value> requests(kCount, json::Object{});
  const StoreContext context{throttle, log,         errlist,
                             false,    "http://h/", result};
  std::atomic<int> early{0};
  std::atomic<std::size_t> storedSoFar{0};
  {
    AnswerPool pool(context, requests, 3, [&] { ++storedSoFar; });
    for (std::size_t k = 0; k < kCount; ++k) pool.expect(k);
    for (std::size_t k = 0; k < kCount; ++k) {
      const std::size_t before = pool.unstored();
      if (k % 2 == 0) {
        transport::HttpCompletion completion = answered(k, 429, "");
        completion.outcome.response->statusText = "429 Too Many Requests";
        completion.outcome.response->body = "x";
        pool.complete(std::move(completion));
      } else {
        pool.take(k, R"({"k": )" + std::to_string(k) + "}");
        pool.complete(answered(k, 200, ""));
      }
      pool.waitForStored(before, std::chrono::seconds(10));
      // Seen from the run's side, after the count went down.
      if (k % 2 == 0 ? !throttle.poll() : !result.isFilled(k)) ++early;
    }
  }
  EXPECT_EQ(early.load(), 0);
  EXPECT_EQ(storedSoFar.load(), kCount);
  EXPECT_EQ(result.filledCount(), kCount / 2);
}

// A body that takes more than the limits allow is not read on: take says so,
// the transfer is to stop, and the slot gets a record with the response's
// status pair whatever the transfer came to after; the other answers, and
// those after it, are read as always.
TEST(AnswerPool, AnAnswerPastALimitIsStoppedAndItsSlotSaysSo) {
  struct Case {
    const char* name;
    AnswerLimits limits;
    std::string reason;
  };
  const Case cases[] = {
      {"ceiling",
       {std::uint64_t{1} << 30, 100000},
       "answer too large: more than 100000 bytes of text"},
      {"budget",
       {std::uint64_t{1} << 20, std::uint64_t{1} << 30},
       "answer too large: the answers being read would hold more than 1 MiB, "
       "the memory set aside for them"},
  };
  const std::string large = "[\"" + std::string(3 << 20, 'a') + "\"]";
  const std::string_view piece = std::string_view(large).substr(0, 16384);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempFolder base;
    log::ErrorLog log = log::ErrorLog::open(base.path());
    Throttle throttle{8, false};
    ResultSlots result(3, false);
    const std::vector<std::string> errlist;
    std::vector<json::Value> requests(3, json::Object{{"q", 1}});
    const StoreContext context{throttle, log,         errlist,
                               false,    "http://h/", result};
    {
      AnswerPool pool(context, requests, 2, {}, c.limits);
      // Stopped as the engine stops it, with a failure of its own, and as
      // a transport that cannot stop goes on to the end.
      for (std::size_t k = 0; k < 2; ++k) {
        pool.expect(k);
        bool stopped = false;
        for (std::size_t at = 0; at < large.size(); at += piece.size()) {
          const bool taken =
              pool.take(k, std::string_view(large).substr(at, piece.size()));
          EXPECT_FALSE(stopped && taken) << "taken again after it stopped";
          stopped = stopped || !taken;
          if (stopped && k == 0) break;
        }
        EXPECT_TRUE(stopped);
        transport::HttpCompletion completion = answered(k, 413, "");
        if (k == 0) completion.outcome.failure = fail("stopped by its reader");
        pool.complete(std::move(completion));
        pool.waitForStored(1, std::chrono::seconds(10));
      }
      pool.expect(2);
      EXPECT_TRUE(pool.take(2, R"({"small": )"));
      EXPECT_TRUE(pool.take(2, std::string(20000, ' ') + "1}"));
      pool.complete(answered(2, 200, ""));
      pool.waitForStored(1, std::chrono::seconds(10));
    }
    Result<std::string> text = test::resultText(result);
    ASSERT_TRUE(text);
    Result<json::Value> whole = json::readJson(*text);
    ASSERT_TRUE(whole);
    for (std::size_t k = 0; k < 2; ++k) {
      const json::Value& error = whole->at("data").at(k).at("error");
      EXPECT_EQ(error.at("status"), json::Value(413.0));
      EXPECT_EQ(error.at("statusString"), json::Value("413 Fine"));
      EXPECT_EQ(error.at("reason"), json::Value(c.reason));
    }
    EXPECT_EQ(whole->at("data").at(2),
              (json::Value(json::Object{{"index", 2.0}, {"small", 1.0}})));
  }
}

}  // namespace
}  // namespace jsonbatch::batch
