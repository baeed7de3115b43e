// The start-up hand-off without a window: the shared record in the real Secret Service, the
// platform's refresh and ticket calls over real TLS to the fake platform, and the one log line
// the call writes to standard error. Each case checks the address given back, the line, the
// record as another client sees it, the calls the platform saw, the marker value taken and
// the device lock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "handoff.hpp"
#include "itest_support.hpp"
#include "shared_signin/lock.hpp"
#include "shared_signin/record.hpp"
#include "signin/marker_seen.hpp"
#include "test_env.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string old_token = "refresh-token-0001";
const std::string new_token = "refresh-token-rotated-1";
const std::string access_token = "access-2";
const std::string ticket = "ticket-0123456789abcdef";
const std::string user = "user-1";
constexpr std::int64_t marker_value = 5;
// What the atomic holds before each call, so that a call that does not read the marker shows.
constexpr std::int64_t not_read = -1;

std::string start_address() {
  return std::string(signin::settings::platform_origin) + "/app/quillet?standalone=1&q=a%20b#part/2";
}

// The session page with the ticket and the start address's path, query and fragment, every
// byte but the unreserved ones percent-encoded; spelled out, not built by the code under test.
std::string session_page() {
  return std::string(signin::settings::platform_origin) + "/api/sso/session?ticket=" + ticket +
         "&next=%2Fapp%2Fquillet%3Fstandalone%3D1%26q%3Da%2520b%23part%2F2";
}

std::string stored_record() {
  return signin::shared_record_to_json(signin::SharedRecord{1, user, old_token, 1700000000000});
}

json refresh_route(json answer) {
  answer["method"] = "POST";
  answer["path"] = "/api/auth/refresh";
  return answer;
}

json ticket_route(json answer) {
  answer["method"] = "POST";
  answer["path"] = "/api/sso/ticket";
  return answer;
}

const json refresh_ok = {{"json", {{"token", access_token}, {"refreshToken", new_token}, {"user", {{"id", "x"}}}}}};
const json ticket_ok = {{"json", {{"ticket", ticket}}}};

struct Call {
  std::string address;
  std::string err;
};

// The hand-off in this process with standard error sent to a file for the call.
Call hand_off_capturing_stderr(const fs::path& err_file) {
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  const int file = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (saved < 0 || file < 0) std::abort();
  ::dup2(file, STDERR_FILENO);
  ::close(file);
  std::string address = shell::try_session_handoff(start_address());
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  return {std::move(address), test_support::read_file(err_file)};
}

// What the secret store holds afterwards: nothing, the record as it was stored, or the record
// with the rotated refresh token.
enum class After { Gone, Old, Rotated };

struct Case {
  const char* name;
  bool stored;
  std::optional<json> refresh;  // the platform's answer to the refresh, when one is routed
  std::optional<json> ticket;   // and to the ticket
  bool unreachable = false;     // the platform's name leads to an address that never answers
  bool handed_off = false;
  const char* reason = nullptr;  // the own-sign-in reason when not handed off
  std::vector<std::string> calls = {};
  After after = After::Old;
};

class Handoff : public testing::Test {
 protected:
  void SetUp() override {
    signin_itest::require_sandbox();
    m_fake.reset();
    m_tool.clear();
    m_env.set("ORMEL_SIGNIN_DIR", dir().string());
    m_env.set("ORMEL_SHARED_SIGNIN", std::nullopt);
    fs::create_directories(dir());
    std::ofstream(dir() / "signed-out-at") << marker_value << "\n";
    shell::last_seen_signed_out_at.store(not_read);
  }
  void TearDown() override { m_tool.clear(); }

  fs::path dir() const { return m_tmp.path() / "signin"; }
  Call hand_off() { return hand_off_capturing_stderr(m_tmp.path() / "stderr"); }
  std::vector<std::string> paths_called() {
    std::vector<std::string> paths;
    for (const auto& r : m_fake.requests()) paths.push_back(r.at("path").get<std::string>());
    return paths;
  }

  test_support::TempDir m_tmp;
  test_support::ScopedEnv m_env;
  signin_itest::FakePlatform m_fake;
  signin_itest::SecretTool m_tool;
};

TEST_F(Handoff, StoredRecordAndEveryFailureOfThePlatform) {
  const std::vector<std::string> both = {"/api/auth/refresh", "/api/sso/ticket"};
  const std::vector<std::string> refresh_only = {"/api/auth/refresh"};
  const std::vector<Case> cases = {
      {.name = "handed off", .stored = true, .refresh = refresh_ok, .ticket = ticket_ok, .handed_off = true,
       .calls = both, .after = After::Rotated},
      {.name = "no record", .stored = false, .refresh = refresh_ok, .ticket = ticket_ok,
       .reason = "no-record", .after = After::Gone},
      {.name = "refresh refused", .stored = true, .refresh = json{{"status", 401}, {"json", json::object()}},
       .ticket = ticket_ok, .reason = "refused", .calls = refresh_only, .after = After::Gone},
      {.name = "refresh connection dropped", .stored = true, .refresh = json{{"drop", true}},
       .ticket = ticket_ok, .reason = "offline", .calls = refresh_only, .after = After::Old},
      {.name = "refresh unavailable", .stored = true, .refresh = json{{"status", 503}, {"body", "down"}},
       .ticket = ticket_ok, .reason = "offline", .calls = refresh_only, .after = After::Old},
      {.name = "platform unreachable", .stored = true, .refresh = refresh_ok, .ticket = ticket_ok,
       .unreachable = true, .reason = "offline", .after = After::Old},
      // The rotated token is kept before the ticket is asked for: the old one is spent.
      {.name = "ticket unavailable", .stored = true, .refresh = refresh_ok,
       .ticket = json{{"status", 500}, {"body", "down"}}, .reason = "offline", .calls = both,
       .after = After::Rotated},
      {.name = "ticket refused", .stored = true, .refresh = refresh_ok,
       .ticket = json{{"status", 403}, {"json", json::object()}}, .reason = "refused", .calls = both,
       .after = After::Gone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_fake.reset();
    m_tool.clear();
    shell::last_seen_signed_out_at.store(not_read);
    if (c.stored) {
      ASSERT_TRUE(m_tool.store(stored_record()));
    }
    if (c.refresh) m_fake.route(refresh_route(*c.refresh));
    if (c.ticket) m_fake.route(ticket_route(*c.ticket));
    std::optional<signin_itest::HostsFile> hosts;
    if (c.unreachable) {
      hosts.emplace();
      hosts->point(signin_itest::platform_host(), signin_itest::env_or("SANDBOX_BLACKHOLE_ADDR", "127.0.0.2"));
    }
    const auto before = signin::now_unix_ms();

    const Call call = hand_off();
    hosts.reset();

    if (c.handed_off) {
      EXPECT_EQ(call.address, session_page());
      EXPECT_EQ(call.err, "[ormel-signin] start: shared session → ticket hand-off\n");
    } else {
      EXPECT_EQ(call.address, start_address());
      EXPECT_EQ(call.err, std::string("[ormel-signin] start: own sign-in (") + c.reason + ")\n");
    }

    const auto requests = m_fake.requests();
    EXPECT_EQ(paths_called(), c.calls);
    for (const auto& r : requests) {
      if (r.at("path") == "/api/auth/refresh") {
        EXPECT_EQ(json::parse(r.at("body").get<std::string>()), (json{{"refreshToken", old_token}}));
        EXPECT_FALSE(r.at("headers").contains("authorization"));
      } else if (r.at("path") == "/api/sso/ticket") {
        EXPECT_EQ(r.at("headers").value("authorization", ""), "Bearer " + access_token);
      }
    }

    const auto secret = m_tool.lookup();
    switch (c.after) {
      case After::Gone:
        EXPECT_EQ(m_tool.count(), 0);
        break;
      case After::Old:
        EXPECT_EQ(secret, stored_record());
        EXPECT_EQ(m_tool.count(), 1);
        break;
      case After::Rotated: {
        ASSERT_TRUE(secret);
        const auto record = json::parse(*secret, nullptr, false);
        ASSERT_TRUE(record.is_object()) << *secret;
        EXPECT_EQ(record.value("v", 0), 1);
        EXPECT_EQ(record.value("user_id", ""), user);
        EXPECT_EQ(record.value("refresh_token", ""), new_token);
        EXPECT_GE(record.value("updated_at", std::int64_t{0}), before);
        EXPECT_EQ(m_tool.count(), 1);
        break;
      }
    }

    EXPECT_EQ(shell::last_seen_signed_out_at.load(), marker_value);
    EXPECT_EQ(signin::read_signed_out_at(dir()), marker_value) << "the marker is never moved here";
    EXPECT_FALSE(fs::exists(dir() / "device.lock"));
  }
}

// The two cases that touch neither the store nor the platform, a record and working routes
// notwithstanding. Another process holding the device lock for longer than the hand-off waits
// makes it busy, its lock stays as it was, and the marker is still taken, as it is read before
// the lock. Switched off, nothing at all happens: no marker read, no lock.
TEST_F(Handoff, BusyAndSwitchedOffCallNothing) {
  struct Quiet {
    const char* name;
    bool foreign_lock;
    const char* switch_value;
    const char* line;
    std::int64_t last_seen;
  };
  for (const Quiet c : {Quiet{"foreign lock", true, nullptr, "start: own sign-in (busy)", marker_value},
                        Quiet{"switched off", false, "0", "start: off", not_read}}) {
    SCOPED_TRACE(c.name);
    m_fake.reset();
    m_tool.clear();
    shell::last_seen_signed_out_at.store(not_read);
    ASSERT_TRUE(m_tool.store(stored_record()));
    m_fake.route(refresh_route(refresh_ok));
    m_fake.route(ticket_route(ticket_ok));
    if (c.foreign_lock) std::ofstream(dir() / "device.lock") << "999999\n";
    m_env.set("ORMEL_SHARED_SIGNIN", c.switch_value ? std::optional<std::string>(c.switch_value) : std::nullopt);

    const Call call = hand_off();

    EXPECT_EQ(call.address, start_address());
    EXPECT_EQ(call.err, std::string("[ormel-signin] ") + c.line + "\n");
    EXPECT_TRUE(m_fake.requests().empty());
    EXPECT_EQ(m_tool.lookup(), stored_record());
    EXPECT_EQ(shell::last_seen_signed_out_at.load(), c.last_seen);
    if (c.foreign_lock) {
      EXPECT_EQ(test_support::read_file(dir() / "device.lock"), "999999\n");
      fs::remove(dir() / "device.lock");
    } else {
      EXPECT_FALSE(fs::exists(dir() / "device.lock"));
    }
  }
}

}  // namespace
