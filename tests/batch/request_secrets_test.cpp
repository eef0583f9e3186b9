// A password written into the service address must not reach a failure
// text, which goes to result.json and the error log.

#include <gtest/gtest.h>

#include <string>

#include "batch/request_build.h"

namespace jsonbatch::batch {
namespace {

TEST(RequestSecrets, AnAddressThatCannotBeParsedIsNamedWithItsPasswordMasked) {
  const struct {
    std::string address;
    std::string named;
  } cases[] = {
      {"http://user:secret@h:99999/x", "http://user:***@h:99999/x"},
      {"http://user:secret@h/a b", "http://user:***@h/a b"},
      {"foo://user:secret@h/", "foo://user:***@h/"},
      // Without a password there is nothing to hide.
      {"http://user@h:99999/", "http://user@h:99999/"},
  };
  for (const auto& c : cases) {
    job::JobSettings settings;
    settings.method = "POST";
    settings.url = c.address;
    const Result<requestStruct> shared = makeRequestStruct(settings);
    ASSERT_FALSE(shared.has_value()) << c.address;
    EXPECT_TRUE(shared.error().text.starts_with("parse \"" + c.named + "\": "))
        << shared.error().text;
    EXPECT_EQ(shared.error().text.find("secret"), std::string::npos);

    const Result<transport::HttpRequest> request =
        buildRequest({"GET", c.address, {}}, json::Object{});
    ASSERT_FALSE(request.has_value()) << c.address;
    EXPECT_EQ(request.error().text, shared.error().text);
  }
}

}  // namespace
}  // namespace jsonbatch::batch
