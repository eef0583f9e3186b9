/*
 * Checks how rate limit headers turn into remaining counts, waits, quotas and windows, and how
 * those values yield the wait a server asks for. Tables of named header lists go through
 * expectRead, which reads them at the fixed instant kNow, so expected waits for dates and Unix
 * times are exact numbers that hold on any day. A second reading, of the list filtered by
 * keptOnly, ties the reader to the names in kRateLimitFieldNames. The last test skips headers and
 * builds the fields directly to check askedWait. PrintTo makes a mismatch legible in both kinds of
 * test.
 */
#include "transport/rate_limit_fields.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/ascii.h"

namespace jsonbatch::transport {

// GoogleTest finds this through argument-dependent lookup, which ignores the using-directive an
// unnamed namespace implies. It therefore has to stay in the named namespace, above the unnamed
// one; moved inside, failures would fall back to GoogleTest's generic printing.
void PrintTo(const RateLimitFields& fields, std::ostream* out) {
  // Generic because the fields hold two kinds of optional, durations and integers. With nothing
  // remaining and a reset in 9 s, the output is "retryAfter=none remaining=0 untilReset=9000ms
  // quota=none window=none ".
  const auto print = [out](const char* name, const auto& value) {
    *out << name << '=';
    // Tests presence, not the number: a remaining of 0 prints as 0 and stays distinct from none, a
    // difference askedWait depends on.
    if (value) {
      // Must be decided at compile time: an integer has no count(), so with a plain if the lambda
      // would not compile for remaining and quota.
      if constexpr (std::is_same_v<std::decay_t<decltype(*value)>,
                                   std::chrono::milliseconds>) {
        *out << value->count() << "ms ";
      } else {
        *out << *value << ' ';
      }
    } else {
      *out << "none ";
    }
  };
  print("retryAfter", fields.retryAfter);
  print("remaining", fields.remaining);
  print("untilReset", fields.untilReset);
  print("quota", fields.quota);
  print("window", fields.window);
}

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Sunday, 17 March 2024, 12:00:00.2504 UTC: Unix time 1710676800.2504.
// The fraction checks that waits are measured to the millisecond, rounded
// up: 12:00:01 is 750 ms away.
constexpr std::chrono::system_clock::time_point kNow =
    std::chrono::sys_days{std::chrono::year{2024} / 3 / 17} + 12h + 250ms +
    400us;

// `headers` as an engine keeping kRateLimitFieldNames would hand them over.
std::vector<HttpHeader> keptOnly(const std::vector<HttpHeader>& headers) {
  // Copies keep their order and their duplicates, since the tables rely on both: the first
  // readable Retry-After counts, and a RateLimit list may be spread over two fields.
  std::vector<HttpHeader> kept;
  for (const HttpHeader& header : headers) {
    if (std::ranges::any_of(kRateLimitFieldNames, [&](std::string_view name) {
          // Header names compare without regard to case, so "x-ratelimit-remaining" or
          // "RETRY-AFTER" survives the filter as any other spelling does.
          return ascii::equalsIgnoringCase(header.name, name);
        })) {
      kept.push_back(header);
    }
  }
  return kept;
}

// One table row. Members that `expected` does not name stay empty, so a row also states what must
// not be read; `{}` expects nothing from the headers at all.
struct Case {
  const char* name;
  std::vector<HttpHeader> headers;
  RateLimitFields expected;
};

// Each table is read as given and as the engine would keep it, so that a
// field the reader needs and the engine would not keep shows.
template <std::size_t N>
void expectRead(const Case (&cases)[N]) {
  for (const Case& c : cases) {
    // Rows share the two expectations below, so the name is what tells which one failed. As these
    // are EXPECTs, the remaining rows still run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readRateLimitFields(c.headers, kNow), c.expected);
    // When this fails and the line above passes, the reader used a field whose name is absent from
    // kRateLimitFieldNames.
    EXPECT_EQ(readRateLimitFields(keptOnly(c.headers), kNow), c.expected);
  }
}

// Taking milliseconds lets rows write 120s or 1500ms, as both convert without loss.
RateLimitFields retryAfter(milliseconds wait) { return {.retryAfter = wait}; }

TEST(RateLimitFields, RetryAfterIsSecondsOrAnHttpDate) {
  // From kNow, 12:01:00 is 59.7496 s away, hence 59750 ms. Times gone by and negative seconds give
  // 0, not a negative wait. Values too large saturate: 9223372036854776 s fits in 64 bits, but
  // times 1000 it exceeds the largest count by 193. Unreadable text gives no wait at all, which
  // differs from a wait of 0.
  const Case cases[] = {
      {"seconds", {{"Retry-After", "120"}}, retryAfter(120s)},
      {"decimal seconds", {{"retry-after", " 1.5 "}}, retryAfter(1500ms)},
      {"a fraction alone", {{"Retry-After", ".25"}}, retryAfter(250ms)},
      {"beyond the millisecond, rounded up",
       {{"RETRY-AFTER", "0.0001"}},
       retryAfter(1ms)},
      {"zero", {{"Retry-After", "0"}}, retryAfter(0ms)},
      {"negative", {{"Retry-After", "-3"}}, retryAfter(0ms)},
      {"an HTTP date",
       {{"Retry-After", "Sun, 17 Mar 2024 12:01:00 GMT"}},
       retryAfter(59750ms)},
      {"an older form, with a two-digit year",
       {{"Retry-After", "Sunday, 17-Mar-24 12:01:00 GMT"}},
       retryAfter(59750ms)},
      {"an older form, the year last, no zone",
       {{"Retry-After", "Sun Mar 17 12:01:00 2024"}},
       retryAfter(59750ms)},
      {"a date gone by",
       {{"Retry-After", "Sun, 17 Mar 2024 11:00:00 GMT"}},
       retryAfter(0ms)},
      {"far off, kept as sent",
       {{"Retry-After", "Fri, 31 Dec 9999 23:59:59 GMT"}},
       retryAfter(milliseconds(251691623998750))},
      {"more seconds than 64 bits hold",
       {{"Retry-After", "99999999999999999999"}},
       retryAfter(milliseconds::max())},
      {"more milliseconds than 64 bits hold",
       {{"Retry-After", "9223372036854776"}},
       retryAfter(milliseconds::max())},
      {"a date beyond what milliseconds hold",
       {{"Retry-After", "Fri, 31 Dec 2147483647 23:59:59 GMT"}},
       retryAfter(milliseconds::max())},
      {"junk", {{"Retry-After", "soon"}}, {}},
      {"digits and junk", {{"Retry-After", "12s"}}, {}},
      {"an exponent", {{"Retry-After", "1e3"}}, {}},
      {"empty", {{"Retry-After", ""}}, {}},
      {"a point alone", {{"Retry-After", "."}}, {}},
      {"the first readable one counts",
       {{"Retry-After", "later"}, {"Retry-After", "5"}, {"Retry-After", "50"}},
       retryAfter(5s)},
  };
  expectRead(cases);
}

TEST(RateLimitFields, XFieldsAndResetsToldApartBySize) {
  const auto reset = [](milliseconds wait) {
    return RateLimitFields{.untilReset = wait};
  };
  // Below 1e9 a reset is a wait in seconds, from 1e9 a Unix time in seconds, from 1e12 one in
  // milliseconds; rows sit on both sides of each bound. Rounding up happens twice for
  // 1710676801000.2: it becomes 1710676801001, and less 1710676800250.4 that leaves 750.6, so 751
  // ms. Rounded once, it would be 750.
  const Case cases[] = {
      {"the three",
       {{"X-RateLimit-Limit", "100"},
        {"x-ratelimit-remaining", "7"},
        {"X-RATELIMIT-RESET", "30"}},
       {.remaining = 7, .untilReset = 30s, .quota = 100}},
      {"seconds with a fraction",
       {{"X-RateLimit-Reset", "2.25"}},
       reset(2250ms)},
      {"negative seconds", {{"X-RateLimit-Reset", "-4"}}, reset(0ms)},
      {"just below Unix seconds",
       {{"X-RateLimit-Reset", "999999999"}},
       reset(milliseconds(999999999000))},
      {"Unix seconds from 1e9, long gone",
       {{"X-RateLimit-Reset", "1000000000"}},
       reset(0ms)},
      {"Unix seconds", {{"X-RateLimit-Reset", "1710676890"}}, reset(89750ms)},
      {"Unix seconds with a fraction",
       {{"X-RateLimit-Reset", "1710676890.5"}},
       reset(90250ms)},
      {"just below Unix milliseconds",
       {{"X-RateLimit-Reset", "999999999999"}},
       reset(milliseconds(998289323198750))},
      {"Unix milliseconds from 1e12, long gone",
       {{"X-RateLimit-Reset", "1000000000000"}},
       reset(0ms)},
      {"Unix milliseconds",
       {{"X-RateLimit-Reset", "1710676801000"}},
       reset(750ms)},
      {"Unix milliseconds with a fraction, rounded up",
       {{"X-RateLimit-Reset", "1710676801000.2"}},
       reset(751ms)},
      {"junk ignored, the rest read",
       {{"X-RateLimit-Limit", "lots"},
        {"X-RateLimit-Remaining", "-1"},
        {"X-RateLimit-Remaining", "7.5"},
        {"X-RateLimit-Remaining", "3"},
        {"X-RateLimit-Reset", "tomorrow"}},
       {.remaining = 3}},
      {"a count too large saturates",
       {{"X-RateLimit-Remaining", "99999999999999999999"}},
       {.remaining = std::numeric_limits<std::int64_t>::max()}},
      {"fields of other names",
       {{"X-RateLimit-Used", "3"},
        {"X-RateLimit-Remaining-Minute", "1"},
        {"Content-Length", "12"}},
       {}},
  };
  expectRead(cases);
}

TEST(RateLimitFields, OlderConventionsNameTheQuotaThenItsPolicies) {
  // A leading bare number is the quota, and its window comes from the policy with the same number:
  // "50, 10;w=1, 50;w=60" gives 60 s, not the 1 s listed first. If none matches, the window stays
  // empty. Without a bare number the first policy supplies both.
  const Case cases[] = {
      {"the three",
       {{"RateLimit-Limit", "100"},
        {"ratelimit-remaining", "5"},
        {"RateLimit-Reset", "7"}},
       {.remaining = 5, .untilReset = 7s, .quota = 100}},
      {"the quota and its window",
       {{"RateLimit-Limit", "100, 100;w=60"}},
       {.quota = 100, .window = 60s}},
      {"the window of the policy with the quota in force",
       {{"RateLimit-Limit", "50, 10;w=1, 50;w=60"}},
       {.quota = 50, .window = 60s}},
      {"policies alone: the first",
       {{"RateLimit-Policy", "10;w=1, 50;w=60"}},
       {.quota = 10, .window = 1s}},
      {"empty members left out",
       {{"RateLimit-Policy", ", ;,10;w=1,"}},
       {.quota = 10, .window = 1s}},
      {"a quota no policy has",
       {{"RateLimit-Limit", "5, 10;w=1"}},
       {.quota = 5}},
      {"as an X- field",
       {{"X-RateLimit-Limit", "100, 100;w=3600"}},
       {.quota = 100, .window = 3600s}},
  };
  expectRead(cases);
}

TEST(RateLimitFields, TheCurrentConventionsLeastRemainingBinds) {
  // The entry with the smallest r is chosen, then its policy is looked up by name: "daily" with
  // r=3 beats "burst" with r=40 and brings q=1000 and w=86400. If no policy has that name, the
  // first one serves. Matching is by name and not by quota, so "a" takes no window from "b" though
  // both have q=10. Commas and semicolons inside quoted strings must not split: otherwise the r=0
  // hidden in a string would win over the real r=4.
  const Case cases[] = {
      {"one policy",
       {{"RateLimit", R"("default";r=50;t=30)"},
        {"RateLimit-Policy", R"("default";q=100;w=60)"}},
       {.remaining = 50, .untilReset = 30s, .quota = 100, .window = 60s}},
      {"the least remaining, and its policy by name",
       {{"ratelimit", R"("burst";r=40;t=1, "daily";r=3;t=3600)"},
        {"RATELIMIT-POLICY", R"("burst";q=100;w=60,"daily";q=1000;w=86400)"}},
       {.remaining = 3, .untilReset = 3600s, .quota = 1000, .window = 86400s}},
      {"of equals, the later reset",
       {{"RateLimit", R"("a";r=0;t=50, "b";r=0;t=5, "c";r=0)"}},
       {.remaining = 0, .untilReset = 50s}},
      {"a list sent in two fields",
       {{"RateLimit", R"("a";r=9;t=1)"},
        {"RateLimit", R"("b";r=1;t=9)"},
        {"RateLimit-Policy", R"("a";q=10;w=1)"},
        {"RateLimit-Policy", R"("b";q=20;w=2)"}},
       {.remaining = 1, .untilReset = 9s, .quota = 20, .window = 2s}},
      {"tokens for names",
       {{"RateLimit", "daily;r=0;t=5"},
        {"RateLimit-Policy", "burst;q=1;w=1, daily;q=9;w=99"}},
       {.remaining = 0, .untilReset = 5s, .quota = 9, .window = 99s}},
      {"no policy of that name: the first",
       {{"RateLimit", R"("hourly";r=2;t=10)"},
        {"RateLimit-Policy", R"("burst";q=100;w=60, "daily";q=1000)"}},
       {.remaining = 2, .untilReset = 10s, .quota = 100, .window = 60s}},
      {"odd spacing, unknown parameters",
       {{"RateLimit", R"( "a" ; R = 4 ;t=2;pk=:AbC=:;comment="c" ,"d";r=8)"},
        {"RateLimit-Policy", R"("d";q=1;w=1, a;q=40;w=20;qu="r")"}},
       {.remaining = 4, .untilReset = 2s, .quota = 40, .window = 20s}},
      {"a comma in a string",
       {{"RateLimit", R"("p";r=4;t=2;c="x,y;r=0;z=")"}},
       {.remaining = 4, .untilReset = 2s}},
      {"a semicolon in a string",
       {{"RateLimit", R"("p";r=4;t=2;c="x;r=0;t=1;y=")"}},
       {.remaining = 4, .untilReset = 2s}},
      {"an escaped quote in a string",
       {{"RateLimit", R"("a\"b", "c";r=4;t=2)"},
        {"RateLimit-Policy", R"("a\"b";q=1;w=1, "c";q=40;w=20)"}},
       {.remaining = 4, .untilReset = 2s, .quota = 40, .window = 20s}},
      {"a named policy without a window borrows none",
       {{"RateLimit", R"("a";r=1)"},
        {"RateLimit-Policy", R"("a";q=10, "b";q=10;w=60)"}},
       {.remaining = 1, .quota = 10}},
      {"a remaining that cannot be read binds nothing",
       {{"RateLimit", R"("a";r=none;t=1, "b";r=6;t=2)"}},
       {.remaining = 6, .untilReset = 2s}},
      {"no remaining at all: the first",
       {{"RateLimit", R"("a";t=3, "b";t=4)"}},
       {.untilReset = 3s}},
      {"negative waits are none to wait, a negative window none at all",
       {{"RateLimit", R"("a";r=0;t=-3)"},
        {"RateLimit-Policy", R"("a";q=5;w=-1)"}},
       {.remaining = 0, .untilReset = 0s, .quota = 5}},
      {"junk", {{"RateLimit", ",;=,\"\\"}, {"RateLimit-Policy", ";;"}}, {}},
  };
  expectRead(cases);
}

TEST(RateLimitFields, TheCurrentConventionWinsEachValueItGives) {
  // Precedence is settled value by value, not by picking one convention for the whole response. In
  // the third row RateLimit gives remaining 0 but no reset, so the 30 s and the quota of 60 come
  // from the X- fields. Retry-After competes with none of them and is kept next to the reset.
  const Case cases[] = {
      {"over the older and the X- fields",
       {{"X-RateLimit-Remaining", "99"},
        {"X-RateLimit-Reset", "99"},
        {"X-RateLimit-Limit", "999"},
        {"RateLimit-Remaining", "50"},
        {"RateLimit-Reset", "50"},
        {"RateLimit-Limit", "500, 500;w=500"},
        {"RateLimit", R"("p";r=1;t=2)"},
        {"RateLimit-Policy", R"("p";q=10;w=20)"}},
       {.remaining = 1, .untilReset = 2s, .quota = 10, .window = 20s}},
      {"the older over the X- fields",
       {{"X-RateLimit-Remaining", "99"},
        {"X-RateLimit-Reset", "99"},
        {"X-RateLimit-Limit", "999"},
        {"RateLimit-Remaining", "50"},
        {"RateLimit-Reset", "50"},
        {"RateLimit-Limit", "500, 500;w=500"}},
       {.remaining = 50, .untilReset = 50s, .quota = 500, .window = 500s}},
      {"the rest from where it is given",
       {{"RateLimit", R"("p";r=0)"},
        {"X-RateLimit-Reset", "30"},
        {"X-RateLimit-Limit", "60"}},
       {.remaining = 0, .untilReset = 30s, .quota = 60}},
      {"Retry-After beside them",
       {{"Retry-After", "5"}, {"RateLimit", R"("p";r=0;t=60)"}},
       {.retryAfter = 5s, .remaining = 0, .untilReset = 60s}},
  };
  expectRead(cases);
}

TEST(RateLimitFields, AskedWaitIsRetryAfterElseTheResetOnceNothingRemains) {
  // A Retry-After decides even when it is 0 or when requests remain: 0ms wins over a reset of 9 s.
  // Without it, the reset counts if remaining is known to be 0; a missing remaining is not taken
  // for 0, and a remaining of 0 without a reset asks for no wait.
  const std::pair<RateLimitFields, std::optional<milliseconds>> cases[] = {
      {{}, std::nullopt},
      {{.retryAfter = 0ms, .remaining = 0, .untilReset = 9s}, 0ms},
      {{.retryAfter = 5s, .remaining = 3, .untilReset = 9s}, 5s},
      {{.remaining = 0, .untilReset = 9s}, 9s},
      {{.remaining = 1, .untilReset = 9s}, std::nullopt},
      {{.untilReset = 9s}, std::nullopt},
      {{.remaining = 0}, std::nullopt},
  };
  for (const auto& [fields, wait] : cases) {
    // These rows have no names, so the fields themselves, printed through PrintTo above, identify
    // the failing one.
    SCOPED_TRACE(::testing::PrintToString(fields));
    // Compares optionals, so being asked to wait 0 ms and not being asked at all remain different
    // results.
    EXPECT_EQ(fields.askedWait(), wait);
  }
}

}  // namespace
}  // namespace jsonbatch::transport
