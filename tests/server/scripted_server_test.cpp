/*
 * Checks the scripted HTTP server helper by sending it real requests through libcurl and comparing
 * its records with what was sent. The first test follows one server through start, records, reset
 * and stop; the others cover the end of the server process with its owner and a script the server
 * rejects.
 */
#include "support/scripted_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>

namespace jsonbatch {
namespace {

// One plain request, so that the owner's records can be checked against
// what a real client sent.
long fetch(const std::string& url, const char* header) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return 0;
  // curl keeps only the pointer to this list, so it is freed after the transfer.
  curl_slist* headers = curl_slist_append(nullptr, header);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  // The unary plus turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. Returning the full byte count discards the body; a smaller count would
  // abort the transfer.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION,
      +[](char*, size_t size, size_t count, void*) { return size * count; });
  // Stays 0 when the transfer fails, which no expected status equals.
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return status;
}

TEST(ScriptedServer, RecordsWhatAClientSentAndHandsTheRecordsOverOnStop) {
  auto server = test::ScriptedServer::start({.script = R"({"routes": [
      {"path": "/item", "responses": [{"status": 503}, {"status": 200}]}]})"});
  ASSERT_TRUE(server) << server.error().text;

  EXPECT_EQ(fetch(server->url("/item?id=1"), "X-Mixed-CASE: one"), 503);
  auto records = server->records();
  ASSERT_TRUE(records) << records.error().text;
  ASSERT_EQ(records->requests.size(), 1u);
  const test::RecordedRequest& first = records->requests[0];
  EXPECT_EQ(first.target, "/item?id=1");
  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(first.header("x-mixed-case"), "one");
  const std::pair<std::string, std::string> sent{"X-Mixed-CASE", "one"};
  // Lookup through header ignores case, while the stored list must keep the client's spelling.
  EXPECT_NE(std::find(first.headers.begin(), first.headers.end(), sent),
            first.headers.end());

  ASSERT_TRUE(server->reset()) << "reset failed";
  // The reset also rewinds the scripted responses: 503 comes first again, and the totals below
  // count two requests, not three.
  EXPECT_EQ(fetch(server->url("/item"), "X-Second: two"), 503);
  EXPECT_EQ(fetch(server->url("/item"), "X-Third: three"), 200);

  auto last = server->stop();
  ASSERT_TRUE(last) << last.error().text;
  EXPECT_EQ(last->totalRequests, 2u);
  // Each fetch has a curl handle of its own, so no connection is reused.
  EXPECT_EQ(last->totalConnections, 2u);
  ASSERT_EQ(last->requests.size(), 2u);
  EXPECT_EQ(last->requests[1].header("X-THIRD"), "three");
}

TEST(ScriptedServer, LeavesNoProcessBehindWhenItsOwnerGoes) {
  pid_t pid = -1;
  {
    auto server = test::ScriptedServer::start({});
    ASSERT_TRUE(server) << server.error().text;
    pid = server->pid();
    // Signal 0 delivers nothing and only tests that the process exists.
    ASSERT_EQ(kill(pid, 0), 0);
  }
  errno = 0;
  EXPECT_EQ(kill(pid, 0), -1);
  // An ended child that nobody has waited for would still be found, so ESRCH shows it was reaped
  // too.
  EXPECT_EQ(errno, ESRCH);
}

TEST(ScriptedServer, ABrokenScriptIsAFailureNotAHang) {
  auto server = test::ScriptedServer::start({.script = R"({"routes": 5})"});
  ASSERT_FALSE(server);
  EXPECT_NE(server.error().text.find("exited with status 2"), std::string::npos)
      << server.error().text;
}

}  // namespace
}  // namespace jsonbatch
