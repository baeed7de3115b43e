// The parts of the sign-in calls that need no server; the calls themselves are tested over
// real TLS in the integration suite.
#include "shared_signin/net.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using signin::HttpReply;
using signin::SsoErrorKind;

// A reply is judged by its status before its body: 401 with a well-formed ticket is still Refused,
// and so is 403 with an empty or incomplete body. The body counts only for a status from 200 to
// 299, which the rows for 199 and 300 fence in; there, incomplete text is a BadReply even if it
// would parse.
TEST(SigninNet, CheckResponse) {
  struct Case {
    long status;
    std::string body;
    bool complete;
    std::optional<SsoErrorKind> error;  // nullopt: the body's JSON comes back
  };
  const Case cases[] = {
      {200, R"({"ticket":"x"})", true, std::nullopt},
      {204, "null", true, std::nullopt},
      {299, "[]", true, std::nullopt},
      {401, R"({"ticket":"x"})", true, SsoErrorKind::Refused},
      {403, "", true, SsoErrorKind::Refused},
      {403, "", false, SsoErrorKind::Refused},
      {404, "{}", true, SsoErrorKind::Unavailable},
      {500, "{}", true, SsoErrorKind::Unavailable},
      {302, "{}", true, SsoErrorKind::Unavailable},
      {199, "{}", true, SsoErrorKind::Unavailable},
      {300, "{}", true, SsoErrorKind::Unavailable},
      {200, "", true, SsoErrorKind::BadReply},
      {200, "<html><body>hi</body></html>", true, SsoErrorKind::BadReply},
      {200, "{\"a\":1} x", true, SsoErrorKind::BadReply},
      {200, "{\"a\":1", true, SsoErrorKind::BadReply},
      {200, "{\"a\":1}", false, SsoErrorKind::BadReply},
      {200, "\"\xFF\"", true, SsoErrorKind::BadReply},
  };
  for (const auto& c : cases) {
    const auto result = signin::check_sso_response(HttpReply{c.status, c.body, c.complete});
    // This has to be an ASSERT: the lines below read either the error or the value, and a mismatch
    // would make them read the one that is not there.
    ASSERT_EQ(result.has_value(), !c.error.has_value()) << c.status << " " << c.body;
    if (c.error) {
      EXPECT_EQ(result.error(), *c.error) << c.status << " " << c.body;
    } else {
      EXPECT_EQ(*result, nlohmann::json::parse(c.body));
    }
  }
}

TEST(SigninNet, HeaderValueSafety) {
  EXPECT_TRUE(signin::header_value_safe("eyJhbGciOi.JIUzI1NiJ9-_+/="));
  EXPECT_TRUE(signin::header_value_safe(""));
  EXPECT_TRUE(signin::header_value_safe("a b"));
  EXPECT_TRUE(signin::header_value_safe("\xD8\xA7"));
  // A space passes but a tab does not, and bytes from 0x80 up pass while 0x7F does not.
  for (const char* bad : {"a\nb", "a\rb", "a\r\nX-Injected: 1", "a\tb", "a\x7F", "\x01"}) {
    EXPECT_FALSE(signin::header_value_safe(bad)) << testing::PrintToString(bad);
  }
  // The length is given because a plain literal would end at the NUL, and only "a" would be
  // checked.
  EXPECT_FALSE(signin::header_value_safe(std::string("a\0b", 3)));
}

TEST(SigninNet, AccessThatCannotBeAHeaderIsRefusedBeforeSending) {
  // Nothing listens for this: the call must fail without trying to connect.
  const auto client = signin::sso_http_client();
  const auto started = std::chrono::steady_clock::now();
  const auto result = signin::mint_ticket(client, "abc\nX-Evil: 1");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), SsoErrorKind::Unavailable);
  // The short limit is what shows that no connection was tried; the error kind alone could also
  // come from a failed one.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50));
}

}  // namespace
