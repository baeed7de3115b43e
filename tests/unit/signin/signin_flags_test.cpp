// The window-less modes, each run in a forked child whose standard streams go to files. The
// paths that need a real secret store are in the integration suite.
#include "signin_flags.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "shared_signin/lock.hpp"
#include "test_env.hpp"
#include "test_files.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

// The status is the child's exit code, or -1 if it did not exit normally, for example when a
// signal ended it.
struct Run {
  int status;
  std::string out;
  std::string err;
};

using test_support::read_file;

// Forking keeps the redirected streams away from the test process, and the child inherits the
// environment set up by the fixture. The files are truncated on each run, so one scratch directory
// can serve several runs in a row.
Run run_flags(bool state_asked, const fs::path& scratch) {
  const auto out = scratch / "stdout";
  const auto err = scratch / "stderr";
  const pid_t pid = ::fork();
  // The child must leave through _exit: returning would carry on with the test suite in a second
  // process, and exit would flush stdio buffers copied from the parent.
  if (pid == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, STDOUT_FILENO);
    ::dup2(e, STDERR_FILENO);
    ::_exit(shell::run_signin_flags(state_asked));
  }
  // Waiting comes before reading, since the output files are complete only once the child has
  // ended.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out), read_file(err)};
}

// The parameter is the value of ORMEL_SHARED_SIGNIN, with nullptr for unset, so each test runs
// once per setting and must give the same result.
class SigninFlags : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // Only the path is set. The directory does not exist yet, and a test that needs it creates it.
    m_env.set("ORMEL_SIGNIN_DIR", (m_tmp.path() / "signin").string());
    // No secret store at all: the session bus address leads nowhere.
    m_env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (m_tmp.path() / "no-bus").string());
    m_env.set("DISPLAY", std::nullopt);
    m_env.set("ORMEL_SHARED_SIGNIN", GetParam() ? std::optional<std::string>(GetParam()) : std::nullopt);
  }
  fs::path dir() const { return m_tmp.path() / "signin"; }

  // Declared before m_env and so destroyed after it, as the variables hold paths inside this
  // directory.
  TempDir m_tmp;
  ScopedEnv m_env;
};

TEST_P(SigninFlags, StateWithoutASecretStoreIsSignedOut) {
  const auto run = run_flags(true, m_tmp.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "shared sign-in: signed out\n");
  EXPECT_EQ(run.err, "");
  // Asking for the state must leave no lock file behind.
  EXPECT_FALSE(fs::exists(dir() / "device.lock"));
}

TEST_P(SigninFlags, SignOutWithAForeignLockIsBusy) {
  fs::create_directories(dir());
  // The temporary stream is closed at the end of this statement, so the content is on file before
  // the child starts.
  std::ofstream(dir() / "device.lock") << "999999\n";
  const auto started = std::chrono::steady_clock::now();
  const auto run = run_flags(false, m_tmp.path());
  // Sign-out keeps trying for at least three seconds before it reports busy, and must leave the
  // other holder's file as it was.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "shared sign-in: sign-out failed (busy)\n");
  EXPECT_EQ(read_file(dir() / "device.lock"), "999999\n");
  EXPECT_FALSE(fs::exists(dir() / "signed-out-at"));
}

TEST_P(SigninFlags, SignOutWithoutASecretStoreIsNoVault) {
  const auto run = run_flags(false, m_tmp.path());
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "shared sign-in: sign-out failed (no-vault)\n");
  // Unlike the busy case, no lock file may remain after this failure.
  EXPECT_FALSE(fs::exists(dir() / "device.lock"));
  EXPECT_FALSE(fs::exists(dir() / "signed-out-at")) << "the marker moves only after a delete";
}

TEST_P(SigninFlags, SignOutInAnUnusableDirectoryIsBusy) {
  std::ofstream(m_tmp.path() / "file") << "x";
  fs::create_directory(m_tmp.path() / "real");
  fs::create_directory_symlink(m_tmp.path() / "real", m_tmp.path() / "link");
  // The first path can't be created because its parent is a plain file; the second is a link to a
  // real directory.
  std::vector<fs::path> dirs{m_tmp.path() / "file" / "signin", m_tmp.path() / "link"};
  // Giving a directory to another user needs root, so this case is added only then.
  if (::geteuid() == 0) {
    fs::create_directory(m_tmp.path() / "foreign");
    ASSERT_EQ(::chown((m_tmp.path() / "foreign").c_str(), 65534, 65534), 0);
    dirs.push_back(m_tmp.path() / "foreign");
  }
  for (const auto& dir : dirs) {
    m_env.set("ORMEL_SIGNIN_DIR", dir.string());
    const auto run = run_flags(false, m_tmp.path());
    EXPECT_EQ(run.status, 2) << dir;
    EXPECT_EQ(run.out, "") << dir;
    EXPECT_EQ(run.err, "shared sign-in: sign-out failed (busy)\n") << dir;
  }
  EXPECT_TRUE(fs::is_empty(m_tmp.path() / "real")) << "nothing is made through the link";
  if (::geteuid() == 0) {
    EXPECT_TRUE(fs::is_empty(m_tmp.path() / "foreign"));
  }
}

// The switch that turns shared sign-in off in the shell does not touch these modes.
INSTANTIATE_TEST_SUITE_P(AnySwitch, SigninFlags, testing::Values(nullptr, "0", " 0 "),
                         [](const auto& param_info) {
                           // Test names allow no spaces, so the index stands in for the value: "0"
                           // becomes off1 and " 0 " becomes off2.
                           return param_info.param == nullptr ? std::string("unset")
                                                        : "off" + std::to_string(param_info.index);
                         });

}  // namespace
