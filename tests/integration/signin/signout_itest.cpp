// Sign-out everywhere against the real Secret Service and the fake platform: the order of its
// steps and every row of its failure table.
#include <gtest/gtest.h>

#include <thread>

#include "itest_support.hpp"
#include "shared_signin/lock.hpp"
#include "shared_signin/signout.hpp"
#include "test_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using signin::SigninErrorKind;

// Drives sign_out_everywhere through success and each kind of failure, then checks four traces:
// the stored secret, the signed-out-at marker, the device.lock file and the requests the fake
// platform saw. Together they pin the order of the steps: take the lock, read the record, tell the
// platform, delete the record, move the marker, release the lock. A failure at one step must leave
// the later ones undone, except that a failed platform call does not stop the sign-out. Cases with
// a broken secret store run in a child process, so that the parent can still inspect the real
// keyring.
const std::string token = "AZaz09+-./=_~refresh";

// Used both to store the record and to compare it afterwards, so an equal lookup means the secret
// is unchanged byte for byte.
std::string record_json(const std::string& user = "user-1") {
  return signin::shared_record_to_json(signin::SharedRecord{1, user, token, 1});
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

class SignOut : public testing::Test {
 protected:
  // The keyring outlives the test process, so it is cleared before each test as well as after, in
  // case an aborted run left a record. The directory is made here so that tests can plant a marker
  // or lock file before the first sign-out.
  void SetUp() override {
    signin_itest::require_sandbox();
    m_fake.reset();
    m_fake.route({{"method", "POST"}, {"path", "/api/auth/logout"}, {"status", 200}, {"body", "{}"}});
    m_tool.clear();
    fs::create_directories(dir());
  }
  void TearDown() override { m_tool.clear(); }

  fs::path dir() const { return m_tmp.path() / "signin"; }
  // Reads 0 when no sign-out has been recorded yet.
  std::int64_t marker() const { return signin::read_signed_out_at(dir()); }
  signin::SharedSigninStore store() const { return signin::make_signin_store(dir()); }

  test_support::TempDir m_tmp;
  signin_itest::FakePlatform m_fake;
  signin_itest::SecretTool m_tool;
};

TEST_F(SignOut, TellsThePlatformThenDeletesThenMovesTheMarker) {
  ASSERT_TRUE(m_tool.store(record_json()));
  // Holding the answer back for 1.5 s opens a window in which the state in the middle of a
  // sign-out can be examined.
  m_fake.route({{"method", "POST"}, {"path", "/api/auth/logout"}, {"status", 200}, {"body", "{}"},
                {"delay_ms", 1500}});
  const auto before = signin::now_unix_ms();

  // Starts as an error, so the check after the join passes only if the worker has stored a real
  // result.
  std::expected<bool, signin::SigninError> result = std::unexpected(signin::SigninError::busy());
  std::thread worker([&] { result = signin::sign_out_everywhere(store()); });
  ASSERT_TRUE(m_fake.wait_request("/api/auth/logout", 5s));
  // While the platform is being told, the record is still stored, the marker has not moved
  // and the lock is held.
  EXPECT_EQ(m_tool.lookup(), record_json());
  EXPECT_EQ(marker(), 0);
  EXPECT_TRUE(fs::exists(dir() / "device.lock"));
  // The result is written by the worker without a lock, so it may be read only after the join.
  worker.join();

  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_EQ(m_tool.count(), 0);
  EXPECT_GE(marker(), before);
  EXPECT_FALSE(fs::exists(dir() / "device.lock"));
  const auto logout = m_fake.requests_to("/api/auth/logout");
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(logout[0]["body"], R"({"everywhere":true,"refreshToken":")" + token + "\"}");
  EXPECT_FALSE(logout[0]["headers"].contains("authorization"));
}

TEST_F(SignOut, WithoutARecordNoCallIsMadeAndTheMarkerStillMoves) {
  // Covers no secret, text that is not JSON, and JSON that is still not accepted as a record. In
  // all three the result is false, meaning that there was no session to end at the platform.
  for (const std::string stored : {"", "not a record", R"({"v":1,"user_id":"a.b","refresh_token":"0123456789abcdef"})"}) {
    if (!stored.empty()) {
      ASSERT_TRUE(m_tool.store(stored));
    }
    const auto old_marker = marker();
    const auto result = signin::sign_out_everywhere(store());
    ASSERT_TRUE(result) << stored;
    EXPECT_FALSE(*result) << stored;
    EXPECT_EQ(m_tool.count(), 0) << "a damaged or foreign secret is deleted too";
    // Strictly greater also holds between rounds that fall in the same millisecond, since the
    // marker grows by at least one.
    EXPECT_GT(marker(), old_marker);
  }
  EXPECT_TRUE(m_fake.requests().empty());
}

TEST_F(SignOut, FailedOrRefusedLogoutStillSignsOutHere) {
  for (const int status : {401, 403, 500}) {
    m_fake.reset();
    m_fake.route({{"method", "POST"}, {"path", "/api/auth/logout"}, {"status", status}, {"body", "no"}});
    ASSERT_TRUE(m_tool.store(record_json()));
    const auto old_marker = marker();
    const auto result = signin::sign_out_everywhere(store());
    ASSERT_TRUE(result) << status;
    // True says that a record was found and removed, not that the platform agreed.
    EXPECT_TRUE(*result);
    EXPECT_EQ(m_tool.count(), 0);
    EXPECT_GT(marker(), old_marker);
    // Exactly one request: a refused or failed logout is not retried.
    EXPECT_EQ(m_fake.requests_to("/api/auth/logout").size(), 1u);
  }
}

TEST_F(SignOut, UnreachablePlatformStillSignsOutHere) {
  signin_itest::HostsFile hosts;
  hosts.point(signin_itest::platform_host(), signin_itest::env_or("SANDBOX_BLACKHOLE_ADDR", "127.0.0.2"));
  ASSERT_TRUE(m_tool.store(record_json()));
  const auto result = signin::sign_out_everywhere(store());
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_EQ(m_tool.count(), 0);
  EXPECT_GT(marker(), 0);
}

TEST_F(SignOut, ForeignLockIsBusyAndTouchesNothing) {
  ASSERT_TRUE(m_tool.store(record_json()));
  write_file(dir() / "signed-out-at", "42\n");
  // A lock held by someone else is waited for, here at least three seconds, and then left in
  // place. The planted 42 makes any write to the marker visible.
  write_file(dir() / "device.lock", "999999\n");
  const auto started = std::chrono::steady_clock::now();
  const auto result = signin::sign_out_everywhere(store());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), signin::SigninError::busy());
  EXPECT_EQ(result.error().code_text(), "busy");
  EXPECT_EQ(m_tool.lookup(), record_json());
  EXPECT_EQ(marker(), 42);
  EXPECT_TRUE(m_fake.requests().empty());
}

TEST_F(SignOut, DirectoryThatCannotBeMadeIsBusy) {
  ASSERT_TRUE(m_tool.store(record_json()));
  write_file(m_tmp.path() / "file", "x");
  // The parent path is a regular file, so no directory can be created below it and the lock cannot
  // be taken. That is reported as Busy, just like a held lock.
  auto s = signin::make_signin_store(m_tmp.path() / "file" / "signin");
  const auto result = signin::sign_out_everywhere(s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), SigninErrorKind::Busy);
  EXPECT_EQ(m_tool.lookup(), record_json());
  EXPECT_TRUE(m_fake.requests().empty());
}

// No other shell could see the sign-out: the record is still removed, and the failure told.
TEST_F(SignOut, MarkerThatCannotGrowIsAFailureAfterTheRecordIsGone) {
  struct Case {
    const char* name;
    void (*plant)(const fs::path& marker);
  };
  // A directory cannot be replaced by the marker file, and 9223372036854775807 is the largest
  // 64-bit signed value, so adding one to it is impossible.
  for (const Case c : {Case{"a directory in its place", [](const fs::path& m) { fs::create_directory(m); }},
                       Case{"at the largest value",
                            [](const fs::path& m) { write_file(m, "9223372036854775807\n"); }}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(m_tool.store(record_json()));
    c.plant(dir() / "signed-out-at");
    const auto result = signin::sign_out_everywhere(store());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code_text(), "no-marker");
    EXPECT_EQ(m_tool.count(), 0) << "the record is removed all the same";
    EXPECT_FALSE(fs::exists(dir() / "device.lock"));
    // remove_all handles both the directory and the file, clearing the path for the next case.
    fs::remove_all(dir() / "signed-out-at");
  }
}

TEST_F(SignOut, TwoSignOutsInOneMillisecondDifferByOne) {
  // An hour ahead, 3600000 ms, puts the marker beyond anything the clock can give during the test.
  // Each sign-out must then take the old value plus one: future + 1, then future + 2.
  const auto future = signin::now_unix_ms() + 3'600'000;
  write_file(dir() / "signed-out-at", std::to_string(future) + "\n");
  ASSERT_TRUE(signin::sign_out_everywhere(store()));
  EXPECT_EQ(marker(), future + 1);
  ASSERT_TRUE(signin::sign_out_everywhere(store()));
  EXPECT_EQ(marker(), future + 2);
}

// The two rows in which the secret store fails run in a child process whose session bus is a
// private one. The child finds its directory in SIGNIN_ITEST_DIR.

CHILD_BODY(sign_out_store_unreadable) {
  const fs::path dir = signin_itest::env_or("SIGNIN_ITEST_DIR", "");
  const auto result = signin::sign_out_everywhere(signin::make_signin_store(dir));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), SigninErrorKind::NoVault);
  EXPECT_EQ(result.error().code_text(), "no-vault");
  EXPECT_FALSE(fs::exists(dir / "device.lock"));
}

CHILD_BODY(sign_out_delete_fails) {
  const fs::path dir = signin_itest::env_or("SIGNIN_ITEST_DIR", "");
  const auto s = signin::make_signin_store(dir);
  // Stored from inside the child, because the private keyring on its bus is not the one that the
  // parent's m_tool reaches.
  ASSERT_TRUE(signin::store_shared_secret(s, record_json()));
  // The parent kills the Secret Service while the platform is being told.
  const auto result = signin::sign_out_everywhere(s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), SigninErrorKind::NoVault);
  EXPECT_FALSE(fs::exists(dir / "device.lock"));
}

TEST_F(SignOut, SecretStoreThatCannotBeReadIsNoVault) {
  ASSERT_TRUE(m_tool.store(record_json()));
  write_file(dir() / "signed-out-at", "42\n");
  signin_itest::EmptyBus bus(m_tmp.path().string());
  // Only the child gets the other bus address, so the lookup below still asks the real keyring.
  // Status 0 means that the child's own assertions held.
  const auto child = signin_itest::run_child_body("sign_out_store_unreadable",
      {"DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "SIGNIN_ITEST_DIR=" + dir().string()});
  EXPECT_EQ(child.status, 0) << child.out;
  EXPECT_EQ(m_tool.lookup(), record_json());
  EXPECT_EQ(marker(), 42);
  // A failed read ends the sign-out before the platform is told.
  EXPECT_TRUE(m_fake.requests().empty());
}

TEST_F(SignOut, DeleteThatFailsIsNoVaultAndLeavesTheMarker) {
  write_file(dir() / "signed-out-at", "42\n");
  // The two-second delay leaves time to kill the keyring after the record was read but before it
  // is deleted.
  m_fake.route({{"method", "POST"}, {"path", "/api/auth/logout"}, {"status", 200}, {"body", "{}"},
                {"delay_ms", 2000}});
  signin_itest::EmptyBus bus(m_tmp.path().string());
  signin_itest::PrivateKeyring keyring(m_tmp.path().string(), bus.address());
  ASSERT_TRUE(keyring.wait_ready());

  std::vector<std::string> env = keyring.env();
  env.push_back("SIGNIN_ITEST_DIR=" + dir().string());
  signin_itest::Child child;
  // run_child_body blocks until the child ends, so it needs a thread of its own while this one
  // waits for the request and kills the keyring.
  std::thread runner([&] { child = signin_itest::run_child_body("sign_out_delete_fails", env); });
  // Kept in a variable and asserted only after the join: returning early with the thread still
  // joinable would terminate the process.
  const bool told = m_fake.wait_request("/api/auth/logout", 10s);
  keyring.kill();
  runner.join();
  ASSERT_TRUE(told) << child.out;
  EXPECT_EQ(child.status, 0) << child.out;
  // The platform has ended the sessions by now, yet the marker stays at 42 because it moves only
  // after a successful delete.
  EXPECT_EQ(marker(), 42);
  const auto logout = m_fake.requests_to("/api/auth/logout");
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(logout[0]["body"], R"({"everywhere":true,"refreshToken":")" + token + "\"}");
}

}  // namespace
