// Whole job runs fed what a careless or hostile caller or service may give:
// header values that would split a request, a password in the address,
// answers too big or too deep to take lightly, and a very long list. Each
// ends in its slots or a clear failure, and nothing secret or forged leaves.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "json/reader.h"
#include "support/fault_shim.h"
#include "support/job_runner.h"
#include "support/json_text.h"
#include "support/loopback.h"
#include "support/scripted_server.h"
#include "support/skip_under_wine.h"

namespace jsonbatch {
namespace {

using namespace std::string_literals;
using test::ScriptedServer;
using test::startServer;
using test::withIndex;

// Runs here get a generous time limit, under the test's own: it only guards
// against a hang, and the big runs take a while under the sanitizers.
struct JobRun : test::JobRunner {
  JobRun() { timeLimit = std::chrono::seconds(100); }
  Result<json::Value> readResult() const {
    return json::readJson(resultText());
  }
};

// Sanitizers and unoptimised builds take many times as long over the big
// runs below; there the same paths are taken with a tenth of the bytes and
// elements, so that a run stays within the test's time limit.
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
constexpr std::uint64_t kScale = 10;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr std::uint64_t kScale = 10;
#else
constexpr std::uint64_t kScale = 1;
#endif
#else
constexpr std::uint64_t kScale = 1;
#endif

// Sanitizers reserve terabytes of address space and cannot run under a
// limit on it; the runs that need one are left out there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// ThreadSanitizer maps its own memory in large pieces, which the fault
// shim's refusal of large mappings would take from it too.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitized = true;
#else
constexpr bool kThreadSanitized = false;
#endif
#else
constexpr bool kThreadSanitized = false;
#endif

// ---------------------------------------------------------------------------
// A minimal HTTP/1.1 server on loopback for answers the scripted server would
// have to hold whole: each connection gets a thread, requests are read by
// their Content-Length and answered by the handler, which writes the whole
// response itself, as big as it likes, a piece at a time.

class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  // False once the peer is gone.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent =
          ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

 private:
  int fd_;
};

using Handler = std::function<bool(const std::string& body, Connection&)>;

std::string responseHead(std::uint64_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

class LoopbackServer {
 public:
  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    const test::LoopbackSocket bound = test::bindLoopback();
    listener_ = bound.fd;
    if (listener_ < 0 || listen(listener_, 128) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = bound.port;
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : connections_) shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& worker : workers_) worker.join();
    if (listener_ >= 0) close(listener_);
  }

  // "127.0.0.1:PORT", a job's "base_Url" for this server.
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  std::uint64_t requests() const { return requests_; }

 private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd ready{listener_, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      std::lock_guard lock(mutex_);
      connections_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Reads more into `buffer`; false at the end of the connection or when
  // the server stops.
  bool readMore(int fd, std::string& buffer) {
    while (!stopping_) {
      pollfd ready{fd, POLLIN, 0};
      const int polled = poll(&ready, 1, 100);
      if (polled < 0 && errno != EINTR) return false;
      if (polled <= 0) continue;
      char chunk[65536];
      const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(got));
      return true;
    }
    return false;
  }

  void serve(int fd) {
    Connection connection(fd);
    std::string buffer;
    for (;;) {
      std::size_t headEnd;
      while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!readMore(fd, buffer)) return finish(fd);
      }
      std::string head = buffer.substr(0, headEnd);
      for (char& c : head) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      std::size_t length = 0;
      if (std::size_t at = head.find("\r\ncontent-length:");
          at != std::string::npos) {
        length = std::stoul(head.substr(at + 17));
      }
      const std::size_t bodyStart = headEnd + 4;
      while (buffer.size() < bodyStart + length) {
        if (!readMore(fd, buffer)) return finish(fd);
      }
      const std::string body = buffer.substr(bodyStart, length);
      buffer.erase(0, bodyStart + length);
      ++requests_;
      if (!handler_(body, connection)) return finish(fd);
    }
  }

  void finish(int fd) {
    std::lock_guard lock(mutex_);
    shutdown(fd, SHUT_RDWR);
    std::erase(connections_, fd);
    close(fd);
  }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> requests_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
};

// ---------------------------------------------------------------------------

// A header value or name that could end its line early, or be cut short by
// a C string, must stop every element at home: the request would otherwise
// carry a header the job never named.
TEST(HostileInput, HeaderLineBreaksAndNulNeverReachTheWire) {
  ScriptedServer server = startServer(R"({"routes": [
      {"path": "/x", "response": {"json": {"ok": true}}}]})");
  const struct {
    std::string name;
    std::string value;
    std::string failure;
  } cases[] = {
      {"X-Note", "a\r\nX-Injected: yes",
       R"(invalid header field value for "X-Note")"},
      {"X-Note", "a\nX-Injected: yes",
       R"(invalid header field value for "X-Note")"},
      {"X-Note", "a\rX-Injected: yes",
       R"(invalid header field value for "X-Note")"},
      {"X-Note", "a\0X-Injected: yes"s,
       R"(invalid header field value for "X-Note")"},
      {"X-Note\r\nX-Injected", "yes", "invalid header field name"},
      {"X-Note\0X-Injected"s, "yes", "invalid header field name"},
      // Not a token, so kept as written, and then not allowed on the wire.
      {"my header", "yes", R"(invalid header field name "my header")"},
  };
  const json::Array elements = {json::Object{{"n", 1}}, json::Object{}};
  for (const auto& c : cases) {
    SCOPED_TRACE(
        test::compactJson(json::String(c.value.data(), c.value.size())));
    JobRun job;
    json::Object headers;
    headers[c.name] = json::String(c.value.data(), c.value.size());
    job.run(test::jobAt(
        server, "/x",
        {{"method", "POST"}, {"headers", headers}, {"data", elements}}));
    ASSERT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;
    json::Array slots = job.slots();
    ASSERT_EQ(slots.size(), 2u);
    for (std::size_t k = 0; k < slots.size(); ++k) {
      std::optional<test::ErrorRecord> record = test::errorRecord(slots[k]);
      ASSERT_TRUE(record) << test::compactJson(slots[k]);
      EXPECT_EQ(record->status, 0);
      EXPECT_TRUE(record->reason.starts_with("Post \"" + server.url("/x") +
                                             "\": " + c.failure))
          << record->reason;
      EXPECT_EQ(test::compactJson(record->json),
                test::compactJson(elements[k]));
    }
  }
  Result<test::ServerRecords> records = server.stop();
  ASSERT_TRUE(records) << records.error().text;
  EXPECT_EQ(records->totalRequests, 0u);
  EXPECT_EQ(records->totalConnections, 0u);
}

// A request too large for libcurl's buffer of a request's head fails as
// too large, never as out of memory: a GET element's value of megabytes,
// escaped or not (one past libcurl's 8 MB for an address is not taken for
// malformed either), and a job header of 10 MB. The elements that fit are
// sent and answered.
TEST(HostileInput, RequestsTooLargeToSendSaySo) {
  ScriptedServer server = startServer(R"({"routes": [
      {"path": "/x", "response": {"json": {"ok": true}}}]})");
  const std::string url = server.url("/x");
  const std::size_t mebibyte = std::size_t{1} << 20;
  std::string accented;
  for (std::size_t i = 0; i < 3 * mebibyte / 2; ++i) accented += "é";
  const json::Array elements = {
      json::Object{{"q", std::string(7 * mebibyte, 'a')}},
      json::Object{{"q", accented}}, json::Object{{"q", "small"}}};
  {
    JobRun job;
    job.run(test::jobAt(server, "/x", {{"method", "GET"}, {"data", elements}}));
    ASSERT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;
    json::Array slots = job.slots();
    ASSERT_EQ(slots.size(), 3u);
    for (std::size_t k = 0; k < 2; ++k) {
      std::optional<test::ErrorRecord> record = test::errorRecord(slots[k]);
      ASSERT_TRUE(record) << test::compactJson(slots[k]).substr(0, 200);
      EXPECT_TRUE(record->reason.starts_with("Get \"" + url + "?q="))
          << record->reason.substr(0, 200);
      EXPECT_TRUE(record->reason.ends_with("\": request URL too long"))
          << record->reason.substr(record->reason.size() - 100);
    }
    EXPECT_EQ(test::compactJson(slots[2]), R"({"index":2,"ok":true})");
  }
  {
    JobRun job;
    json::Object headers{{"X-Big", std::string(10 * mebibyte, 'h')}};
    job.run(test::jobAt(
        server, "/x",
        {{"method", "POST"}, {"headers", headers}, {"data", elements}}));
    ASSERT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;
    json::Array slots = job.slots();
    ASSERT_EQ(slots.size(), 3u);
    for (const json::Value& slot : slots) {
      std::optional<test::ErrorRecord> record = test::errorRecord(slot);
      ASSERT_TRUE(record) << test::compactJson(slot).substr(0, 200);
      EXPECT_EQ(record->reason,
                "Post \"" + url + "\": request headers too large");
    }
  }
  Result<test::ServerRecords> records = server.stop();
  ASSERT_TRUE(records) << records.error().text;
  EXPECT_EQ(records->totalRequests, 1u);
}

// The password may be written into the address. It is the caller's to
// send, never to show: not in a record, not in the log, whether the
// exchange fails, is refused before it starts, or activates and is sent
// again.
TEST(HostileInput, APasswordInTheAddressIsNeverShown) {
  ScriptedServer refusing = startServer("{}");
  const int closedPort = refusing.port();
  ASSERT_TRUE(refusing.stop());
  ScriptedServer busy = startServer(R"({"routes": [
      {"path": "/busy", "response": {"status": 429, "body": "slow down"}},
      {"path": "/fine", "response": {"json":
          {"data": {"id": 1},
           "error_message": [{"annotation": "no such n"}]}}}]})");
  const std::string refused =
      "user:secret@127.0.0.1:" + std::to_string(closedPort);
  const std::string answering =
      "user:secret@127.0.0.1:" + std::to_string(busy.port());
  auto masked = [](std::string hostPort) {
    return hostPort.replace(hostPort.find("secret"), 6, "***");
  };

  const struct {
    std::string what;
    std::string hostPort;
    std::string path;
    std::vector<std::string> errlist;
    std::string reason;  // what every record's reason starts with
    bool records = true;
  } cases[] = {
      {"refused",
       refused,
       "/x",
       {},
       "Post \"http://" + masked(refused) + "/x\": connection refused"},
      {"refused and activating",
       refused,
       "/x",
       {"refused"},
       "Post \"http://" + masked(refused) + "/x\": connection refused"},
      {"answered and activating", answering, "/busy", {"429"}, ""},
      {"answered with the path", answering, "/fine", {}, "", false},
      {"no port",
       "user:secret@127.0.0.1:99999",
       "/x",
       {"parse"},
       "parse \"http://user:***@127.0.0.1:99999/x\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    JobRun job;
    json::Array errlist;
    for (const std::string& entry : c.errlist)
      errlist.push_back(json::String(entry));
    job.run(test::jobAt(
        c.hostPort, c.path,
        {{"method", "POST"},
         {"connPool", 4},
         {"errlist", errlist},
         {"data", json::Array{json::Object{{"n", 1}}, json::Object{{"n", 2}},
                              json::Object{{"n", 3}}}}}));
    ASSERT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;
    json::Array slots = job.slots();
    ASSERT_EQ(slots.size(), 3u);
    for (const json::Value& slot : slots) {
      std::optional<test::ErrorRecord> record = test::errorRecord(slot);
      if (!c.records) {
        EXPECT_FALSE(record) << test::compactJson(slot);
        continue;
      }
      ASSERT_TRUE(record) << test::compactJson(slot);
      EXPECT_TRUE(record->reason.starts_with(c.reason)) << record->reason;
      // The record names the job's address as the failure text does.
      EXPECT_EQ(record->url, "http://" + masked(c.hostPort) + c.path);
    }
    const std::string log = job.errorLog();
    if (!c.errlist.empty()) {
      EXPECT_NE(log.find("Reduced threads to:"), std::string::npos) << log;
    }
    EXPECT_EQ(job.resultText().find("secret"), std::string::npos)
        << job.resultText();
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
    EXPECT_EQ(job.outcome.out.find("secret"), std::string::npos);
    EXPECT_EQ(job.outcome.err.find("secret"), std::string::npos);
  }
  Result<test::ServerRecords> records = busy.stop();
  ASSERT_TRUE(records) << records.error().text;
  // Credentials come from the job's login and password, here both empty,
  // which every request carries; the address's own stay unsent.
  ASSERT_FALSE(records->requests.empty());
  for (const test::RecordedRequest& request : records->requests) {
    EXPECT_EQ(request.header("Authorization"), "Basic Og==");
  }
}

// A failure text shows the address between double quotes, escaped, so that
// a quote inside it cannot pass for the end of it.
TEST(HostileInput, AQuoteInTheAddressIsEscapedInFailureTexts) {
  ScriptedServer refusing = startServer("{}");
  const std::string closed = "127.0.0.1:" + std::to_string(refusing.port());
  ASSERT_TRUE(refusing.stop());
  const struct {
    std::string hostPort;
    std::string path;
    std::string reason;
  } cases[] = {
      {"bad \"host", "/x", R"(parse "http://bad \"host/x": bad hostname)"},
      {closed, "/a\"b",
       "Post \"http://" + closed + R"(/a\"b": connection refused)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    JobRun job;
    job.run(test::jobAt(
        c.hostPort, c.path,
        {{"method", "POST"},
         {"data", json::Array{json::Object{{"n", 1}}, json::Object{}}}}));
    ASSERT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;
    json::Array slots = job.slots();
    ASSERT_EQ(slots.size(), 2u);
    for (const json::Value& slot : slots) {
      std::optional<test::ErrorRecord> record = test::errorRecord(slot);
      ASSERT_TRUE(record) << test::compactJson(slot);
      EXPECT_EQ(record->reason, c.reason);
    }
  }
}

// Fixed-width items, so that the length is known before the first byte goes.
constexpr std::string_view kItemText = "abcdefghijklmnopqrstuvwxyz0123456789";

std::string bigItem(std::uint64_t n) {
  std::string id = std::to_string(n);
  id.insert(0, 8 - id.size(), '0');
  return R"({"id":")" + id + R"(","text":")" + std::string(kItemText) + "\"}";
}

TEST(HostileInput, AnAnswerOf200MegabytesEndsInItsSlot) {
  constexpr std::uint64_t kItems = 200ull * 1000 * 1000 / 64 / kScale;
  const std::string prefix = "[";
  const std::string suffix = "]";
  const std::uint64_t itemSize = bigItem(0).size();
  const std::uint64_t length =
      prefix.size() + kItems * itemSize + (kItems - 1) + suffix.size();
  ASSERT_GE(length, 200ull * 1000 * 1000 / kScale);
  LoopbackServer server([&](const std::string&, Connection& connection) {
    if (!connection.send(responseHead(length) + prefix)) return false;
    std::string piece;
    for (std::uint64_t n = 0; n < kItems; ++n) {
      if (n != 0) piece += ',';
      piece += bigItem(n);
      if (piece.size() >= (1u << 20) || n + 1 == kItems) {
        if (!connection.send(piece)) return false;
        piece.clear();
      }
    }
    return connection.send(suffix);
  });

  JobRun job;
  job.run(test::jobAt(
      server.hostPort(), "/big",
      {{"method", "POST"}, {"data", json::Array{json::Object{{"n", 1}}}}}));
  ASSERT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;
  EXPECT_EQ(server.requests(), 1u);
  Result<json::Value> result = job.readResult();
  ASSERT_TRUE(result) << result.error().text;
  // A list of many objects comes back whole under "data", every item of it
  // in order, beside the element's position.
  const json::Array& slots = result->at("data").as_array();
  ASSERT_EQ(slots.size(), 1u);
  const json::Object* wrapper = slots[0].if_object();
  ASSERT_TRUE(wrapper != nullptr && wrapper->size() == 2 &&
              wrapper->contains("data") && wrapper->at("data").is_array())
      << test::compactJson(slots[0]).substr(0, 200);
  EXPECT_EQ(test::compactJson(wrapper->at("index")), "0");
  const json::Array& items = wrapper->at("data").as_array();
  ASSERT_EQ(items.size(), kItems);
  for (std::uint64_t n : {std::uint64_t{0}, kItems / 2, kItems - 1}) {
    EXPECT_EQ(test::compactJson(items[n]), bigItem(n));
  }
}

std::string nested(std::size_t depth, std::string_view open,
                   std::string_view inner, std::string_view close) {
  std::string text;
  text.reserve(depth * (open.size() + close.size()) + inner.size());
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// Runs `job` on one empty object for each of `answers` (the scripted
// server's responses), sent one at a time to a service that gives them in
// turn.
void runOnAnswers(JobRun& job, json::Array answers) {
  const std::size_t count = answers.size();
  ScriptedServer server = startServer(test::compactJson(json::Object{
      {"routes", json::Array{json::Object{
                     {"path", "/x"}, {"responses", std::move(answers)}}}}}));
  job.run(test::jobAt(server, "/x",
                      {{"method", "POST"},
                       {"connPool", 1},
                       {"data", json::Array(count, json::Object{})}}));
}

// An answer nested deeper than any reader should follow is a failure of its
// element, whatever the status; one deep but within bounds is the answer.
TEST(HostileInput, DeeplyNestedAnswersEndInTheirSlots) {
  const std::string tooDeepList = nested(100000, "[", "{}", "]");
  const std::string tooDeepObject = nested(100000, R"({"a":)", "1", "}");
  const std::string deepObject = nested(5000, R"({"a":)", "1", "}");
  JobRun job;
  runOnAnswers(job, {json::Object{{"body", tooDeepList}},
                     json::Object{{"body", tooDeepObject}},
                     json::Object{{"status", 500}, {"body", tooDeepObject}},
                     json::Object{{"body", deepObject}}});
  ASSERT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;
  json::Array slots = job.slots();
  ASSERT_EQ(slots.size(), 4u);
  const std::string statuses[] = {"200 OK", "200 OK",
                                  "500 Internal Server Error"};
  for (std::size_t i = 0; i < 3; ++i) {
    std::optional<test::ErrorRecord> record = test::errorRecord(slots[i]);
    ASSERT_TRUE(record) << test::compactJson(slots[i]).substr(0, 200);
    EXPECT_EQ(record->statusString, statuses[i]);
    // The reader's words, not the answer itself.
    EXPECT_NE(record->reason, "");
    EXPECT_LT(record->reason.size(), 1000u) << record->reason.substr(0, 200);
  }
  const std::string deepObjectWithIndex =
      deepObject.substr(0, deepObject.size() - 1) + R"(,"index":3})";
  EXPECT_EQ(test::compactJson(slots[3]), deepObjectWithIndex);
}

// A job of three elements against a service whose second answer is
// `middle` and the others small objects: checks the slots of those two and
// returns the second slot's record, if it holds one.
std::optional<test::ErrorRecord> runWithMiddleAnswer(JobRun& job,
                                                     json::Object middle) {
  runOnAnswers(
      job, {json::Object{{"json", json::Object{{"a", 1}}}}, std::move(middle),
            json::Object{{"json", json::Object{{"b", 2}}}}});
  EXPECT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;
  json::Array slots = job.slots();
  if (slots.size() != 3) {
    ADD_FAILURE() << "slots: " << slots.size();
    return std::nullopt;
  }
  EXPECT_EQ(slots[0], withIndex(json::Object{{"a", 1.0}}, 0));
  EXPECT_EQ(slots[2], withIndex(json::Object{{"b", 2.0}}, 2));
  std::optional<test::ErrorRecord> record = test::errorRecord(slots[1]);
  EXPECT_TRUE(record) << test::compactJson(slots[1]).substr(0, 200);
  return record;
}

// A service that answers with a compressed body inflating to far more than
// the run may hold: the answer is not read past the memory set aside for
// the answers being read (half of what the process may use, here half of a
// lowered limit on its data), its slot says so with the answer's status,
// and the run goes on to the end with every other answer in its slot.
TEST(HostileInput, ACompressedAnswerPastTheMemoryBudgetEndsInItsRecord) {
  SKIP_UNDER_WINE(
      "a limit on a Windows program's memory needs a job object, "
      "not prlimit's limit on its data");
  if (kSanitized) GTEST_SKIP() << "sanitizers cannot run under a data limit";
  // 100 MB of '<' in a string, each of which the text rules write as six
  // bytes: about 80 kB on the wire, 600 MB as text.
  JobRun job;
  job.launcher = {"/usr/bin/prlimit", "--data=" + std::to_string(512 << 20),
                  "--"};
  const std::optional<test::ErrorRecord> record = runWithMiddleAnswer(
      job, json::Object{{"status", 201},
                        {"body_repeat", json::Object{{"head", "{\"s\": \""},
                                                     {"unit", "<<<<<<<<"},
                                                     {"times", 12500000},
                                                     {"tail", "\"}"}}},
                        {"gzip", true}});
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, 201);
  EXPECT_EQ(record->statusString, "201 Created");
  EXPECT_TRUE(record->reason.starts_with(
      "answer too large: the answers being read would hold more than "))
      << record->reason;
  EXPECT_TRUE(record->reason.ends_with(", the memory set aside for them"))
      << record->reason;
}

// When even memory for keeping an answer's text runs out, that slot says
// so, and the result holds every other slot as always: memory of 4 MB and
// more is refused here, which only the block the large answer is kept in
// asks for.
TEST(HostileInput, AnAnswerThatCannotBeKeptEndsInItsRecord) {
  SKIP_UNDER_WINE(test::kNoPreloadUnderWine);
  if (kThreadSanitized) {
    GTEST_SKIP() << "the fault shim would refuse ThreadSanitizer its memory";
  }
  ASSERT_TRUE(test::FaultShim::available()) << JSONBATCH_FAULT_SHIM;
  JobRun job;
  std::optional<test::ErrorRecord> record;
  {
    test::FaultShim shim("JSONBATCH_FAULT_ALLOC_FROM", std::to_string(4 << 20));
    record = runWithMiddleAnswer(
        job,
        json::Object{{"json", json::Object{{"s", std::string(1500000, 'x')}}}});
  }
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, 200);
  EXPECT_EQ(record->statusString, "200 OK");
  EXPECT_EQ(record->reason, "cannot store the answer: out of memory");
}

// An element too large to be copied into its record a second time, when
// memory runs short: the record says so without the copy, and every other
// slot is written as always, where result.json used to be left empty.
TEST(HostileInput, AnElementThatCannotBeCopiedStillHasItsRecord) {
  SKIP_UNDER_WINE(test::kNoPreloadUnderWine);
  if (kThreadSanitized) {
    GTEST_SKIP() << "the fault shim would refuse ThreadSanitizer its memory";
  }
  ASSERT_TRUE(test::FaultShim::available()) << JSONBATCH_FAULT_SHIM;
  ScriptedServer server = startServer(R"({"routes": [{"path": "/x",
      "responses": [{"json": {"a": 1}}, {"status": 500}, {"json": {"b": 2}}]}]})");
  JobRun job;
  const std::string large(3000000, 'x');
  {
    test::FaultShim shim("JSONBATCH_FAULT_ALLOC_FROM", std::to_string(4 << 20));
    job.run(test::jobAt(
        server, "/x",
        {{"method", "POST"},
         {"connPool", 1},
         {"data", json::Array{json::Object{}, json::Object{{"s", large}},
                              json::Object{}}}}));
  }
  EXPECT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;
  json::Array slots = job.slots();
  ASSERT_EQ(slots.size(), 3u);
  EXPECT_EQ(slots[0], withIndex(json::Object{{"a", 1.0}}, 0));
  EXPECT_EQ(slots[2], withIndex(json::Object{{"b", 2.0}}, 2));
  EXPECT_EQ(test::recordDifference(
                slots[1], {.index = 1,
                           .status = 0,
                           .statusString = "",
                           .reason = "cannot store the answer: out of memory",
                           .url = server.url("/x"),
                           .json = nullptr}),
            "");
  EXPECT_EQ(job.logMessages(),
            std::vector<std::string>{
                "1 of 3 slots could not be kept whole for want of memory: "
                "each holds a record that says what it could not hold"});
}

// Deeper than the reader holds, an answer that is not JSON fails as any
// answer that is not JSON does, in the decoder's words for what is wrong.
TEST(HostileInput, ADeepAnswerThatIsNotJsonFailsAsNotJson) {
  const std::string bodies[] = {
      std::string(100000, '['),
      test::repeated(50000, R"([{"":)"),
      nested(100000, "[", "", "]") + "]",
      nested(100000, "[", "", "]"),
  };
  json::Array responses;
  for (const std::string& body : bodies) {
    responses.push_back(json::Object{{"body", body}});
  }
  JobRun job;
  runOnAnswers(job, std::move(responses));
  ASSERT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;
  json::Array slots = job.slots();
  ASSERT_EQ(slots.size(), 4u);
  const std::string reasons[] = {
      "json: unexpected end of text at offset 100000",
      "json: unexpected end of text at offset 250000",
      "json: unexpected text after the value at offset 200000",
      // JSON, but too deep to hold.
      "json: nesting deeper than 10000 levels at offset 10000",
  };
  for (std::size_t i = 0; i < slots.size(); ++i) {
    std::optional<test::ErrorRecord> record = test::errorRecord(slots[i]);
    ASSERT_TRUE(record) << test::compactJson(slots[i]).substr(0, 200);
    EXPECT_EQ(record->statusString, "200 OK");
    EXPECT_EQ(record->reason, reasons[i]);
  }
}

// The job file itself may be as deep: JSON, but more than the reader
// takes, so the run refuses it whole, in words, as a job file that does
// not decode.
TEST(HostileInput, ADeeplyNestedJobFileIsAClearFailure) {
  JobRun job;
  job.runText(R"({"base_Url": "127.0.0.1:9", "data": )" +
              nested(100000, "[", "{}", "]") + "}");
  EXPECT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;
  EXPECT_NE(job.outcome.out.find("\n (func: openJSON desc: "),
            std::string::npos)
      << job.outcome.out.substr(0, 1000);
  // The reader's words, not the text it refused.
  EXPECT_LT(job.outcome.out.size(), 1000u);
  EXPECT_FALSE(std::filesystem::exists(job.folder() / "result.json"));
}

// Too deep, and not JSON either: the run shows the file as it shows any job
// file that is not JSON, here one too large to be shown whole.
TEST(HostileInput, ADeeplyNestedJobFileThatIsNotJsonIsShownAsAnyOther) {
  const std::string text = R"({"base_Url": "127.0.0.1:9", "data": )" +
                           test::repeated(50000, R"([{"":)");
  JobRun job;
  job.runText(text);
  EXPECT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;
  EXPECT_TRUE(job.outcome.out.starts_with(
      "invalid JSON string: " + text.substr(0, 16384) + "\n[... "))
      << job.outcome.out.substr(0, 1000);
  EXPECT_NE(job.outcome.out.find(
                "\n[" + std::to_string(text.size()) +
                " bytes in all, shown in part: unexpected end of text at "
                "offset " +
                std::to_string(text.size()) + "]\n"),
            std::string::npos)
      << job.outcome.out.substr(job.outcome.out.size() - 300);
  EXPECT_EQ(job.outcome.out.find("nesting deeper"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(job.folder() / "result.json"));
}

// A job file of megabytes with one stray comma is shown in part, the same
// few kilobytes on standard output and in the log, on every run: it used to
// be written whole to both.
TEST(HostileInput, ALargeJobFileThatIsNotJsonIsShownInPartEverywhere) {
  std::string text = R"({"base_Url": "me:s3cret@127.0.0.1:9", "data": [)";
  for (int n = 0; n < 500000; ++n)
    text += "{\"n\": " + std::to_string(n) + "},";
  text += ",{}]}";
  ASSERT_GT(text.size(), 5u << 20);
  JobRun job;
  job.runText(text);
  EXPECT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;
  EXPECT_LT(job.outcome.out.size(), 32u << 10);
  EXPECT_EQ(job.outcome.out.find("s3cret"), std::string::npos);
  EXPECT_NE(job.outcome.out.find(" bytes in all, shown in part: syntax error "
                                 "at offset " +
                                 std::to_string(text.size() - 5) + "]"),
            std::string::npos)
      << job.outcome.out.substr(job.outcome.out.size() - 300);
  const std::vector<std::string> messages = job.logMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with(
      job.outcome.out.substr(0, job.outcome.out.size() - 1) + "\n (func: "))
      << messages[0].substr(0, 200);
}

// A long list runs to its end with every answer in its place. What it costs
// in memory is measured by hand; see the report of this test's commit.
TEST(HostileInput, AJobOf200000ElementsRunsToTheEnd) {
  SKIP_UNDER_WINE(
      "200,000 requests outlast its time limit under wine, whose "
      "sockets go through the wine server");
  constexpr int kElements = static_cast<int>(200000 / kScale);
  LoopbackServer server([](const std::string& body, Connection& connection) {
    // One write per answer: the head alone would wait on the client's
    // delayed acknowledgement before the body could follow.
    return connection.send(responseHead(body.size()) + body);
  });
  const json::Array elements = test::numbered(kElements);
  JobRun job;
  job.run(
      test::jobAt(server.hostPort(), "/echo",
                  {{"method", "POST"}, {"connPool", 16}, {"data", elements}}));
  ASSERT_EQ(job.outcome.exitStatus, 0) << job.outcome.err;
  Result<json::Value> result = job.readResult();
  ASSERT_TRUE(result) << result.error().text;
  const json::Array& slots = result->at("data").as_array();
  ASSERT_EQ(slots.size(), elements.size());
  std::size_t wrong = 0;
  for (std::size_t n = 0; n < slots.size(); ++n) {
    if (slots[n] != withIndex(elements[n], n) && ++wrong <= 5) {
      ADD_FAILURE() << "slot " << n << ": " << test::compactJson(slots[n]);
    }
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(server.requests(), static_cast<std::uint64_t>(kElements));
}

}  // namespace
}  // namespace jsonbatch
