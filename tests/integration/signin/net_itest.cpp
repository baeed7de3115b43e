// The platform's sign-in calls over real TLS to the sandbox's fake platform, which the system
// trusts through the sandbox's test CA.
#include <gtest/gtest.h>

#include "itest_support.hpp"
#include "shared_signin/net.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using signin::SsoErrorKind;

const std::string ticket16 = "0123456789abcdef";

class PlatformCalls : public testing::Test {
 protected:
  void SetUp() override {
    signin_itest::require_sandbox();
    m_fake.reset();
  }
  void answer(const std::string& path, int status, const std::string& body) {
    m_fake.route({{"method", "POST"}, {"path", path}, {"status", status}, {"body", body},
                  {"headers", {{"Content-Type", "application/json"}}}});
  }
  json only_request() {
    const auto seen = m_fake.requests();
    EXPECT_EQ(seen.size(), 1u) << seen.dump();
    return seen.empty() ? json::object() : seen[0];
  }

  signin_itest::FakePlatform m_fake;
  signin::HttpClient m_client = signin::sso_http_client();
};

TEST_F(PlatformCalls, MintTicketRequestShape) {
  answer("/api/sso/ticket", 200, R"({"ticket":")" + ticket16 + R"(","other":1})");
  const auto ticket = signin::mint_ticket(m_client, "access.Token-1");
  ASSERT_TRUE(ticket);
  EXPECT_EQ(*ticket, ticket16);

  const auto r = only_request();
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["host"], signin_itest::platform_host());
  EXPECT_EQ(r["scheme"], "https");
  EXPECT_EQ(r["path"], "/api/sso/ticket");
  EXPECT_EQ(r["headers"]["authorization"], "Bearer access.Token-1");
  EXPECT_EQ(r["headers"]["content-type"], "application/json");
  EXPECT_EQ(r["headers"]["user-agent"], "OrmelDesktop-Signin/0.1.0");
  EXPECT_EQ(r["body"], R"({"panel":"zelk-desktop"})");
}

TEST_F(PlatformCalls, MintTicketReplies) {
  struct Case {
    int status;
    std::string body;
    std::optional<SsoErrorKind> error;
  };
  const Case cases[] = {
      {200, R"({"ticket":")" + ticket16 + "\"}", std::nullopt},
      {201, R"({"ticket":")" + ticket16 + "x\"}", std::nullopt},
      {200, R"({"ticket":"0123456789abcde"})", SsoErrorKind::BadReply},  // 15 bytes
      {200, R"({"ticket":1234567890123456})", SsoErrorKind::BadReply},
      {200, R"({"tickets":")" + ticket16 + "\"}", SsoErrorKind::BadReply},
      {200, "null", SsoErrorKind::BadReply},
      {200, "[]", SsoErrorKind::BadReply},
      {200, "", SsoErrorKind::BadReply},
      {200, "<!doctype html><html><body>maintenance</body></html>", SsoErrorKind::BadReply},
      {401, R"({"ticket":")" + ticket16 + "\"}", SsoErrorKind::Refused},
      {403, "", SsoErrorKind::Refused},
      {404, "{}", SsoErrorKind::Unavailable},
      {500, R"({"ticket":")" + ticket16 + "\"}", SsoErrorKind::Unavailable},
  };
  for (const auto& c : cases) {
    m_fake.reset();
    answer("/api/sso/ticket", c.status, c.body);
    const auto ticket = signin::mint_ticket(m_client, "access");
    ASSERT_EQ(ticket.has_value(), !c.error) << c.status << " " << c.body;
    if (c.error) {
      EXPECT_EQ(ticket.error(), *c.error) << c.status << " " << c.body;
    }
  }
}

TEST_F(PlatformCalls, RedirectIsNotFollowed) {
  m_fake.route({{"method", "POST"}, {"path", "/api/sso/ticket"}, {"status", 307},
                {"headers", {{"Location", "/api/sso/elsewhere"}}}, {"body", ""}});
  answer("/api/sso/elsewhere", 200, R"({"ticket":")" + ticket16 + "\"}");
  const auto ticket = signin::mint_ticket(m_client, "access");
  ASSERT_FALSE(ticket);
  EXPECT_EQ(ticket.error(), SsoErrorKind::Unavailable);
  EXPECT_TRUE(m_fake.requests_to("/api/sso/elsewhere").empty());
}

TEST_F(PlatformCalls, AccessThatCannotBeAHeaderSendsNothing) {
  answer("/api/sso/ticket", 200, R"({"ticket":")" + ticket16 + "\"}");
  for (const char* access : {"abc\ndef", "abc\r\nX-Injected: 1", "a\tb"}) {
    const auto ticket = signin::mint_ticket(m_client, access);
    ASSERT_FALSE(ticket);
    EXPECT_EQ(ticket.error(), SsoErrorKind::Unavailable);
  }
  EXPECT_TRUE(m_fake.requests().empty());
}

TEST_F(PlatformCalls, ExchangeTicket) {
  struct Case {
    int status;
    std::string body;
    std::optional<SsoErrorKind> error;
  };
  const Case cases[] = {
      {200, R"({"user":{"id":"u-1","name":"x"},"token":"acc","refreshToken":"ref"})", std::nullopt},
      {200, R"({"user":{"id":"u-1"},"token":"","refreshToken":""})", std::nullopt},
      {200, R"({"user":{"id":17},"token":"acc","refreshToken":"ref"})", SsoErrorKind::BadReply},
      {200, R"({"user":{"id":""},"token":"acc","refreshToken":"ref"})", SsoErrorKind::BadReply},
      {200, R"({"user":"u-1","token":"acc","refreshToken":"ref"})", SsoErrorKind::BadReply},
      {200, R"({"user":{"id":"u-1"},"refreshToken":"ref"})", SsoErrorKind::BadReply},
      {200, R"({"user":{"id":"u-1"},"token":"acc","refreshToken":null})", SsoErrorKind::BadReply},
      {200, "[]", SsoErrorKind::BadReply},
      {403, "{}", SsoErrorKind::Refused},
      {500, "{}", SsoErrorKind::Unavailable},
  };
  for (const auto& c : cases) {
    m_fake.reset();
    answer("/api/sso/client-session", c.status, c.body);
    const auto session = signin::exchange_ticket(m_client, ticket16);
    ASSERT_EQ(session.has_value(), !c.error) << c.body;
    if (c.error) {
      EXPECT_EQ(session.error(), *c.error) << c.body;
      continue;
    }
    EXPECT_EQ(session->user_id, "u-1");
    const auto r = only_request();
    EXPECT_EQ(r["body"], R"({"ticket":"0123456789abcdef"})");
    EXPECT_FALSE(r["headers"].contains("authorization"));
  }
}

TEST_F(PlatformCalls, RefreshAndLogout) {
  answer("/api/auth/refresh", 200, R"({"token":"new-access","refreshToken":"new-refresh","user":{}})");
  const auto refreshed = signin::refresh_session(m_client, "old-refresh-token");
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->token, "new-access");
  EXPECT_EQ(refreshed->refresh_token, "new-refresh");
  auto r = only_request();
  EXPECT_EQ(r["body"], R"({"refreshToken":"old-refresh-token"})");
  EXPECT_FALSE(r["headers"].contains("authorization"));

  for (const auto& [status, body, error] : std::vector<std::tuple<int, std::string, SsoErrorKind>>{
           {200, R"({"token":"a"})", SsoErrorKind::BadReply},
           {200, R"({"token":1,"refreshToken":"b"})", SsoErrorKind::BadReply},
           {401, "{}", SsoErrorKind::Refused},
           {502, "{}", SsoErrorKind::Unavailable}}) {
    m_fake.reset();
    answer("/api/auth/refresh", status, body);
    const auto failed = signin::refresh_session(m_client, "old-refresh-token");
    ASSERT_FALSE(failed) << body;
    EXPECT_EQ(failed.error(), error) << body;
  }

  m_fake.reset();
  answer("/api/auth/logout", 500, "oops");
  signin::logout_everywhere(m_client, "old-refresh-token");
  r = only_request();
  EXPECT_EQ(r["path"], "/api/auth/logout");
  EXPECT_EQ(r["body"], R"({"everywhere":true,"refreshToken":"old-refresh-token"})");
}

TEST_F(PlatformCalls, ServerThatNeverAnswersEndsAfterEightSeconds) {
  m_fake.route({{"method", "POST"}, {"path", "/api/sso/ticket"}, {"silent", true}});
  const auto started = std::chrono::steady_clock::now();
  const auto ticket = signin::mint_ticket(m_client, "access");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(ticket);
  EXPECT_EQ(ticket.error(), SsoErrorKind::Unavailable);
  EXPECT_GE(took, 7900ms);
  EXPECT_LT(took, 9500ms);
}

TEST_F(PlatformCalls, AddressThatNeverConnectsEndsAfterFourSeconds) {
  signin_itest::HostsFile hosts;
  hosts.point(signin_itest::platform_host(), signin_itest::env_or("SANDBOX_BLACKHOLE_ADDR", "127.0.0.2"));
  const auto client = signin::sso_http_client();  // a fresh client: no connection to reuse
  const auto started = std::chrono::steady_clock::now();
  const auto ticket = signin::mint_ticket(client, "access");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(ticket);
  EXPECT_EQ(ticket.error(), SsoErrorKind::Unavailable);
  EXPECT_GE(took, 3900ms);
  EXPECT_LT(took, 5500ms);
  EXPECT_TRUE(m_fake.requests().empty());
}

TEST_F(PlatformCalls, OneClientServesSeveralCalls) {
  answer("/api/sso/ticket", 200, R"({"ticket":")" + ticket16 + "\"}");
  answer("/api/sso/client-session", 200, R"({"user":{"id":"u"},"token":"t","refreshToken":"r"})");
  ASSERT_TRUE(signin::mint_ticket(m_client, "first"));
  ASSERT_TRUE(signin::exchange_ticket(m_client, ticket16));
  ASSERT_TRUE(signin::mint_ticket(m_client, "second"));
  const auto seen = m_fake.requests_to("/api/sso/ticket");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["headers"]["authorization"], "Bearer second");
  EXPECT_FALSE(m_fake.requests_to("/api/sso/client-session")[0]["headers"].contains("authorization"))
      << "a header of one call must not leak into the next";
}

}  // namespace
