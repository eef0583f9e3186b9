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
    const RequestTemplate shared =
        makeRequestTemplate("POST", c.address, "", "", {});
    ASSERT_TRUE(shared.failure) << c.address;
    EXPECT_TRUE(shared.failure->text.starts_with("parse \"" + c.named + "\": "))
        << shared.failure->text;
    EXPECT_EQ(shared.failure->text.find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace jsonbatch::batch
