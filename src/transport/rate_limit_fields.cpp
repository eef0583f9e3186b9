#include "transport/rate_limit_fields.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <initializer_list>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "base/ascii.h"

namespace jsonbatch::transport {

namespace {

using std::chrono::milliseconds;

constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kLeast = std::numeric_limits<std::int64_t>::min();

bool allDigits(std::string_view text) {
  return std::ranges::all_of(text, ascii::isDigit);
}

// A count, digits only; one too large for 64 bits saturates.
std::optional<std::int64_t> countOf(std::string_view text) {
  text = ascii::trim(text);
  if (text.empty() || !allDigits(text)) return std::nullopt;
  std::int64_t count = 0;
  const std::errc error =
      std::from_chars(text.data(), text.data() + text.size(), count).ec;
  return error == std::errc() ? count : kMost;
}

// Seconds as services write them, "30", "1.5" or "-2", in milliseconds:
// rounded up, and saturating rather than wrapping.
std::optional<std::int64_t> millisecondsOfSeconds(std::string_view text) {
  text = ascii::trim(text);
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  const std::size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction =
      dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  if ((whole.empty() && fraction.empty()) || !allDigits(whole) ||
      !allDigits(fraction)) {
    return std::nullopt;
  }
  std::int64_t seconds = 0;
  if (!whole.empty() &&
      std::from_chars(whole.data(), whole.data() + whole.size(), seconds).ec !=
          std::errc()) {
    return negative ? kLeast : kMost;
  }
  if (seconds > (kMost - 1000) / 1000) return negative ? kLeast : kMost;
  std::int64_t millis = seconds * 1000;
  for (std::size_t i = 0, scale = 100; i < 3 && i < fraction.size();
       ++i, scale /= 10) {
    millis += (fraction[i] - '0') * static_cast<std::int64_t>(scale);
  }
  if (negative) return -millis;
  const bool beyond =
      fraction.size() > 3 &&
      fraction.substr(3).find_first_not_of('0') != std::string_view::npos;
  return beyond ? millis + 1 : millis;
}

std::int64_t difference(std::int64_t later, std::int64_t earlier) {
  if (earlier < 0 && later > kMost + earlier) return kMost;
  if (earlier > 0 && later < kLeast + earlier) return kLeast;
  return later - earlier;
}

milliseconds waitOf(std::int64_t millis) {
  return milliseconds(std::max<std::int64_t>(millis, 0));
}

// `now` is in milliseconds since the Unix epoch, rounded down, so that a
// wait until a moment given to the second or the millisecond is rounded up.
std::optional<milliseconds> retryAfterOf(std::string_view text,
                                         std::int64_t now) {
  if (const auto seconds = millisecondsOfSeconds(text)) return waitOf(*seconds);
  // libcurl's date parser reads all three forms an HTTP date may come in
  // (the usual one, and the two older ones a recipient still has to take),
  // and then some: no need for one of our own.
  const std::string date(ascii::trim(text));
  const std::time_t at = curl_getdate(date.c_str(), nullptr);
  if (at == -1) return std::nullopt;
  const auto seconds = static_cast<std::int64_t>(at);
  if (seconds > kMost / 1000) return waitOf(kMost);
  return waitOf(difference(seconds * 1000, now));
}

constexpr std::int64_t kUnixSecondsFrom = 1'000'000'000;
constexpr std::int64_t kUnixMillisecondsFrom = 1'000'000'000'000;

// A reset as services send it: seconds from now, or a Unix time in seconds
// or in milliseconds, told apart by size (see readRateLimitFields).
std::optional<milliseconds> resetOf(std::string_view text, std::int64_t now) {
  const auto millis = millisecondsOfSeconds(text);
  if (!millis) return std::nullopt;
  // `millis` is the number sent, times 1000.
  if (*millis < kUnixSecondsFrom * 1000) return waitOf(*millis);
  if (*millis < kUnixMillisecondsFrom * 1000) {
    return waitOf(difference(*millis, now));
  }
  const std::int64_t at = *millis / 1000 + (*millis % 1000 != 0 ? 1 : 0);
  return waitOf(difference(at, now));
}

// Calls `take` with each piece of `text` between the separators that stand
// outside a quoted string, trimmed.
template <class Take>
void forEachPiece(std::string_view text, char separator, Take take) {
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size()) {
      const char c = text[i];
      if (quoted && c == '\\' && i + 1 < text.size()) {
        ++i;
        continue;
      }
      if (c == '"') quoted = !quoted;
      if (c != separator || quoted) continue;
    }
    take(ascii::trim(text.substr(start, i - start)));
    start = i + 1;
  }
}

// One member of a list field: `"name";r=5;t=30`, `daily;q=100;w=60`, or
// `100;w=60` as the older conventions write a policy.
struct ListItem {
  std::string_view name;               // a quoted string's content, or a token
  std::optional<std::int64_t> number;  // the member itself, when a count
  std::optional<std::int64_t> remaining;
  std::optional<milliseconds> untilReset;
  std::optional<std::int64_t> quota;
  std::optional<milliseconds> window;

  // What the older conventions' "100" and the current one's q=100 both say.
  std::optional<std::int64_t> quotaOrNumber() const {
    return quota ? quota : number;
  }
  bool saysNothing() const {
    return name.empty() && !number && !remaining && !untilReset && !quota &&
           !window;
  }
};

void readParameter(ListItem& item, std::string_view parameter) {
  const std::size_t equals = parameter.find('=');
  if (equals == std::string_view::npos) return;
  const std::string_view key = ascii::trim(parameter.substr(0, equals));
  const std::string_view value = parameter.substr(equals + 1);
  if (ascii::equalsIgnoringCase(key, "r")) {
    if (const auto count = countOf(value)) item.remaining = count;
  } else if (ascii::equalsIgnoringCase(key, "q")) {
    if (const auto count = countOf(value)) item.quota = count;
  } else if (ascii::equalsIgnoringCase(key, "t")) {
    if (const auto millis = millisecondsOfSeconds(value)) {
      item.untilReset = waitOf(*millis);
    }
  } else if (ascii::equalsIgnoringCase(key, "w")) {
    const auto millis = millisecondsOfSeconds(value);
    if (millis && *millis >= 0) item.window = milliseconds(*millis);
  }
}

ListItem itemOf(std::string_view text) {
  ListItem item;
  bool first = true;
  forEachPiece(text, ';', [&](std::string_view piece) {
    if (!first) {
      readParameter(item, piece);
      return;
    }
    first = false;
    if (piece.starts_with('"')) {
      piece.remove_prefix(1);
      // Escapes are kept as sent: names are only compared with each other.
      std::size_t end = 0;
      while (end < piece.size() && piece[end] != '"') {
        end += piece[end] == '\\' ? 2u : 1u;
      }
      item.name = piece.substr(0, end);
    } else if (const auto count = countOf(piece)) {
      item.number = count;
    } else {
      item.name = piece;
    }
  });
  return item;
}

// Members that say nothing, "a,,b" or "a, ;", are left out, so that they
// are never taken for the first.
void appendItems(std::vector<ListItem>& items, std::string_view text) {
  forEachPiece(text, ',', [&](std::string_view piece) {
    ListItem item = itemOf(piece);
    if (!item.saysNothing()) items.push_back(item);
  });
}

// The policy that binds: the least remaining, and of equals the later
// reset, since the client has to wait for that one; the first when none
// tells what remains. Null when there is none.
const ListItem* bindingItem(const std::vector<ListItem>& items) {
  const ListItem* binding = nullptr;
  for (const ListItem& item : items) {
    if (!item.remaining) continue;
    if (binding == nullptr || *item.remaining < *binding->remaining ||
        (*item.remaining == *binding->remaining &&
         item.untilReset > binding->untilReset)) {
      binding = &item;
    }
  }
  if (binding == nullptr && !items.empty()) binding = &items.front();
  return binding;
}

struct Policy {
  std::optional<std::int64_t> quota;
  std::optional<milliseconds> window;
};

// The policy named `name`, else the first. Its window may come from a later
// member, as in "100, 100;w=60": the quota in force, then the policy that
// has that quota.
Policy policyOf(const std::vector<ListItem>& items, std::string_view name) {
  if (items.empty()) return {};
  auto chosen = items.begin();
  if (!name.empty()) {
    chosen = std::ranges::find(items, name, &ListItem::name);
    if (chosen == items.end()) chosen = items.begin();
  }
  Policy policy{chosen->quotaOrNumber(), chosen->window};
  if (policy.quota && !policy.window) {
    const auto same = std::ranges::find_if(items, [&](const ListItem& item) {
      return item.name.empty() && item.window &&
             item.quotaOrNumber() == policy.quota;
    });
    if (same != items.end()) policy.window = same->window;
  }
  return policy;
}

// Keeps the first readable value of a field sent more than once.
template <class T>
void keepFirst(std::optional<T>& kept, std::optional<T> value) {
  if (!kept) kept = value;
}

template <class T>
std::optional<T> firstOf(std::initializer_list<std::optional<T>> values) {
  for (const std::optional<T>& value : values) {
    if (value) return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<milliseconds> RateLimitFields::askedWait() const {
  if (retryAfter) return retryAfter;
  if (remaining == 0 && untilReset) return untilReset;
  return std::nullopt;
}

RateLimitFields readRateLimitFields(std::span<const HttpHeader> headers,
                                    std::chrono::system_clock::time_point now) {
  const std::int64_t nowMillis =
      std::chrono::floor<milliseconds>(now.time_since_epoch()).count();
  std::optional<milliseconds> retryAfter;
  // Each convention's fields: the current one's lists, the older ones', and
  // the X- ones.
  std::vector<ListItem> limits;
  std::vector<ListItem> policies;
  std::vector<ListItem> olderLimits;
  std::optional<std::int64_t> olderRemaining;
  std::optional<milliseconds> olderReset;
  std::vector<ListItem> xLimits;
  std::optional<std::int64_t> xRemaining;
  std::optional<milliseconds> xReset;
  for (const HttpHeader& header : headers) {
    const std::string_view value = header.value;
    const auto is = [&header](std::string_view name) {
      return ascii::equalsIgnoringCase(header.name, name);
    };
    if (is("Retry-After")) {
      keepFirst(retryAfter, retryAfterOf(value, nowMillis));
    } else if (is("RateLimit")) {
      appendItems(limits, value);
    } else if (is("RateLimit-Policy")) {
      appendItems(policies, value);
    } else if (is("RateLimit-Limit")) {
      appendItems(olderLimits, value);
    } else if (is("RateLimit-Remaining")) {
      keepFirst(olderRemaining, countOf(value));
    } else if (is("RateLimit-Reset")) {
      keepFirst(olderReset, resetOf(value, nowMillis));
    } else if (is("X-RateLimit-Limit")) {
      appendItems(xLimits, value);
    } else if (is("X-RateLimit-Remaining")) {
      keepFirst(xRemaining, countOf(value));
    } else if (is("X-RateLimit-Reset")) {
      keepFirst(xReset, resetOf(value, nowMillis));
    }
  }

  RateLimitFields fields;
  fields.retryAfter = retryAfter;
  const ListItem* binding = bindingItem(limits);
  fields.remaining =
      firstOf<std::int64_t>({binding ? binding->remaining : std::nullopt,
                             olderRemaining, xRemaining});
  fields.untilReset = firstOf<milliseconds>(
      {binding ? binding->untilReset : std::nullopt, olderReset, xReset});
  const Policy current =
      policyOf(policies, binding ? binding->name : std::string_view());
  const Policy older = policyOf(olderLimits, {});
  const Policy x = policyOf(xLimits, {});
  fields.quota = firstOf<std::int64_t>({current.quota, older.quota, x.quota});
  fields.window =
      firstOf<milliseconds>({current.window, older.window, x.window});
  return fields;
}

}  // namespace jsonbatch::transport
