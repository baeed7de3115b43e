#include "shared_signin/lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "race_board.hpp"
#include "shared_signin/record.hpp"
#include "test_env.hpp"
#include "test_files.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using signin::LockErrorKind;
using test_support::ScopedEnv;
using test_support::TempDir;

using test_support::read_file;

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Sets a file's modification time to the wall clock now minus `age` (negative: the future).
void set_age(const fs::path& path, std::chrono::nanoseconds age, bool follow = true) {
  const auto when = std::chrono::system_clock::now().time_since_epoch() - age;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when);
  const timespec t{static_cast<time_t>(secs.count()), static_cast<long>((when - secs).count())};
  const timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, follow ? 0 : AT_SYMLINK_NOFOLLOW), 0);
}

// A foreign lock: the file another process would have left.
void plant_lock(const fs::path& dir, std::chrono::nanoseconds age) {
  fs::create_directories(dir);
  write_file(dir / "device.lock", "999999\n");
  set_age(dir / "device.lock", age);
}

// A child process of the lock worker, with its stdout on a pipe.
struct Worker {
  pid_t pid = -1;
  int out = -1;

  static Worker start(const std::vector<std::string>& args) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    std::vector<std::string> all{SIGNIN_LOCK_WORKER};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    Worker w;
    if (posix_spawn(&w.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    w.out = pipe_fds[0];
    return w;
  }

  // Reads the child's output until it writes "held" (true) or closes it (false).
  bool wait_held() {
    std::string seen;
    char buffer[64];
    ssize_t n;
    while ((n = ::read(out, buffer, sizeof buffer)) > 0) {
      seen.append(buffer, static_cast<std::size_t>(n));
      if (seen.find("held\n") != std::string::npos) return true;
    }
    return false;
  }

  int wait_exit() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (out >= 0) ::close(out);
    out = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

// Runs `body` in a forked child and returns its exit status, for tests that must change
// process-wide limits.
template <typename F>
int in_child(F body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(SigninDir, FromEnvironment) {
  using V = std::optional<std::string>;
  struct Case {
    V signin_dir, runtime, tmp, home;
    std::string expected;
  };
  const V unset;
  const Case cases[] = {
      {unset, "/run/user/1000", unset, "/home/user", "/run/user/1000/ormel-signin-09ba673d"},
      {unset, "/run/user/0", unset, "/root", "/run/user/0/ormel-signin-d5b83f0a"},
      {unset, "/run/user/0", unset, unset, "/run/user/0/ormel-signin-84222325"},
      {unset, "/run/user/0", unset, "", "/run/user/0/ormel-signin-84222325"},
      {unset, "/run/user/0", unset, "/home/\xFF", "/run/user/0/ormel-signin-84222325"},
      {unset, "/run/user/0/", unset, "/root", "/run/user/0/ormel-signin-d5b83f0a"},
      {"", "/r", unset, "/root", "/r/ormel-signin-d5b83f0a"},
      {"/x/y", "/r", "/t", "/root", "/x/y"},
      {"/x/y/", unset, unset, unset, "/x/y/"},
      {unset, "", "/var/tmp", "/root", "/var/tmp/ormel-signin-d5b83f0a"},
      {unset, unset, "/var/tmp/", "/root", "/var/tmp/ormel-signin-d5b83f0a"},
      {unset, unset, unset, "/root", "/tmp/ormel-signin-d5b83f0a"},
      {unset, unset, "", "/root", "/tmp/ormel-signin-d5b83f0a"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("ORMEL_SIGNIN_DIR", c.signin_dir);
    env.set("XDG_RUNTIME_DIR", c.runtime);
    env.set("TMPDIR", c.tmp);
    env.set("HOME", c.home);
    EXPECT_EQ(signin::signin_dir().string(), c.expected);
  }
}

TEST(DeviceLock, TakeAndRelease) {
  TempDir tmp;
  const auto dir = tmp.path() / "a" / "b";
  ::umask(022);
  {
    auto lock = signin::acquire_device_lock(dir, 0s);
    ASSERT_TRUE(lock) << lock.error().message;
    EXPECT_TRUE(lock->held());
    EXPECT_EQ(lock->path(), dir / "device.lock");
    EXPECT_EQ(read_file(dir / "device.lock"), std::to_string(::getpid()) + "\n");
    EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(dir / "device.lock").permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    // There is no in-process lock: a second taker waits like any other.
    auto second = signin::acquire_device_lock(dir, 0s);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, LockErrorKind::Busy);

    signin::release_device_lock(*lock);
    EXPECT_FALSE(lock->held());
    EXPECT_FALSE(fs::exists(dir / "device.lock"));
    signin::release_device_lock(*lock);  // twice is harmless
  }
  {
    auto lock = signin::acquire_device_lock(dir, 0s);
    ASSERT_TRUE(lock);
    auto moved = std::move(*lock);
    EXPECT_TRUE(moved.held());
  }
  EXPECT_FALSE(fs::exists(dir / "device.lock")) << "dropping the guard releases";
}

TEST(DeviceLock, StaleAfterMoreThanTwentySeconds) {
  TempDir tmp;
  const auto dir = tmp.path();

  // 20.001 s: broken and retaken on the first attempt, without a 40 ms wait. The fastest of a
  // few attempts is timed, so that a slow machine does not pass for a wait.
  auto fastest = std::chrono::steady_clock::duration::max();
  for (int attempt = 0; attempt < 20 && fastest >= 30ms; ++attempt) {
    plant_lock(dir, 20001ms);
    const auto started = std::chrono::steady_clock::now();
    auto lock = signin::acquire_device_lock(dir, 1s);
    fastest = std::min(fastest, std::chrono::steady_clock::now() - started);
    ASSERT_TRUE(lock);
    EXPECT_EQ(read_file(dir / "device.lock"), std::to_string(::getpid()) + "\n");
    signin::release_device_lock(*lock);
  }
  EXPECT_LT(fastest, 30ms);

  // Exactly 20.000 s is not stale. The age is seen a little later than it was set; a trial
  // that took a millisecond or more cannot tell and is repeated.
  int conclusive = 0;
  for (int trial = 0; trial < 50 && conclusive < 3; ++trial) {
    plant_lock(dir, 20000ms);
    const auto t0 = std::chrono::steady_clock::now();
    auto attempt = signin::acquire_device_lock(dir, 0s);
    const auto took = std::chrono::steady_clock::now() - t0;
    if (took >= 900us) continue;
    ++conclusive;
    ASSERT_FALSE(attempt) << "a lock exactly 20.000 s old was broken";
    EXPECT_EQ(attempt.error().kind, LockErrorKind::Busy);
    EXPECT_EQ(read_file(dir / "device.lock"), "999999\n");
  }
  EXPECT_GT(conclusive, 0);
}

TEST(DeviceLock, FutureLockIsNeverStale) {
  TempDir tmp;
  plant_lock(tmp.path(), -3600s);
  const auto started = std::chrono::steady_clock::now();
  auto lock = signin::acquire_device_lock(tmp.path(), 200ms);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind, LockErrorKind::Busy);
  EXPECT_GE(took, 200ms);
  EXPECT_EQ(read_file(tmp.path() / "device.lock"), "999999\n");
}

TEST(DeviceLock, TimeOutMetAtFirstTickAtOrAfterIt) {
  TempDir tmp;
  plant_lock(tmp.path(), 1s);
  struct Case {
    std::chrono::milliseconds timeout;
    int ticks;  // 40 ms sleeps before the test that gives Busy
  };
  const Case cases[] = {{0ms, 0}, {1ms, 1}, {40ms, 1}, {41ms, 2}, {120ms, 3}, {130ms, 4}};
  for (const auto& c : cases) {
    // A sleep never ends early, so every attempt takes at least its ticks. It may end late on
    // a busy machine, so the bound above is checked on the fastest of a few attempts: one
    // sleep too many would make every attempt slower than it. Attempts stop at the first fast
    // one, so only a loaded machine pays for the extra ones.
    auto fastest = std::chrono::steady_clock::duration::max();
    for (int attempt = 0; attempt < 20 && fastest >= c.ticks * 40ms + 35ms; ++attempt) {
      const auto started = std::chrono::steady_clock::now();
      auto lock = signin::acquire_device_lock(tmp.path(), c.timeout);
      const auto took = std::chrono::steady_clock::now() - started;
      ASSERT_FALSE(lock);
      EXPECT_EQ(lock.error().kind, LockErrorKind::Busy);
      EXPECT_GE(took, c.timeout);
      // The time-out is read off the clock at each tick, so a late first sleep may meet a
      // 41 ms time-out at once; what always holds is that a waiting attempt sleeps at least once.
      EXPECT_GE(took, std::min(c.ticks, 1) * 40ms) << c.timeout.count() << " ms";
      fastest = std::min(fastest, took);
    }
    EXPECT_LT(fastest, c.ticks * 40ms + 35ms) << c.timeout.count() << " ms";
  }
}

TEST(DeviceLock, WaitsForAnotherProcess) {
  TempDir tmp;
  auto holder = Worker::start({"hold", tmp.path().string(), "300"});
  ASSERT_TRUE(holder.wait_held());
  EXPECT_EQ(read_file(tmp.path() / "device.lock"), std::to_string(holder.pid) + "\n");
  EXPECT_FALSE(signin::acquire_device_lock(tmp.path(), 0s));

  const auto started = std::chrono::steady_clock::now();
  auto lock = signin::acquire_device_lock(tmp.path(), 3s);
  ASSERT_TRUE(lock);
  EXPECT_GT(std::chrono::steady_clock::now() - started, 150ms);
  EXPECT_EQ(read_file(tmp.path() / "device.lock"), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(holder.wait_exit(), 0);
}

TEST(DeviceLock, ReleaseLeavesAnotherHoldersFile) {
  // A holder slower than 20 s has its lock broken; its release must not free the new holder.
  TempDir tmp;
  auto slow = signin::acquire_device_lock(tmp.path(), 0s);
  ASSERT_TRUE(slow);
  set_age(tmp.path() / "device.lock", 25s);
  auto holder = Worker::start({"hold", tmp.path().string(), "400"});
  ASSERT_TRUE(holder.wait_held());
  signin::release_device_lock(*slow);
  EXPECT_EQ(read_file(tmp.path() / "device.lock"), std::to_string(holder.pid) + "\n");
  EXPECT_EQ(holder.wait_exit(), 0);
  EXPECT_FALSE(fs::exists(tmp.path() / "device.lock"));
}

TEST(DeviceLock, IoWhenTheDirectoryCannotBeMade) {
  TempDir tmp;
  write_file(tmp.path() / "file", "x");
  for (const auto& dir : {tmp.path() / "file", tmp.path() / "file" / "sub"}) {
    auto lock = signin::acquire_device_lock(dir, 1s);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind, LockErrorKind::Io) << dir;
    EXPECT_FALSE(lock.error().message.empty());
  }
}

TEST(DeviceLock, IoWhenTheLockFileCannotBeMade) {
  TempDir tmp;
  // With every descriptor but one in use, the directory opens and the lock file cannot.
  const int status = in_child([&] {
    ::close_range(3, ~0U, 0);
    const rlimit limit{4, 4};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 10;
    const auto started = std::chrono::steady_clock::now();
    auto lock = signin::acquire_device_lock(tmp.path(), 2s);
    if (lock) return 11;
    if (lock.error().kind != LockErrorKind::Io) return 12;
    if (std::chrono::steady_clock::now() - started > 500ms) return 13;  // no retry
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(DeviceLock, RefusesASymlinkedDirectory) {
  TempDir tmp;
  fs::create_directory(tmp.path() / "real");
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  auto lock = signin::acquire_device_lock(tmp.path() / "link", 1s);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind, LockErrorKind::Io);
  EXPECT_FALSE(fs::exists(tmp.path() / "real" / "device.lock"));
}

TEST(DeviceLock, RefusesADirectoryOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  TempDir tmp;
  const auto dir = tmp.path() / "foreign";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0777);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  auto lock = signin::acquire_device_lock(dir, 1s);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind, LockErrorKind::Io);
  EXPECT_FALSE(fs::exists(dir / "device.lock"));
  struct stat st {};
  ::stat(dir.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0777u) << "the foreign directory is left alone";
}

TEST(DeviceLock, LockFileSymlinkIsNotFollowed) {
  TempDir tmp;
  const auto target = tmp.path() / "target";
  fs::create_symlink(target, tmp.path() / "device.lock");
  auto lock = signin::acquire_device_lock(tmp.path(), 0s);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind, LockErrorKind::Busy);
  EXPECT_FALSE(fs::exists(target));

  // An old one is a stale lock like any other: the link goes, a real file takes its place.
  set_age(tmp.path() / "device.lock", 60s, /*follow=*/false);
  lock = signin::acquire_device_lock(tmp.path(), 0s);
  ASSERT_TRUE(lock);
  EXPECT_FALSE(fs::is_symlink(tmp.path() / "device.lock"));
  EXPECT_FALSE(fs::exists(target));
}

TEST(DeviceLock, StaleLockThatCannotBeRemovedDoesNotSpin) {
  TempDir tmp;
  fs::create_directory(tmp.path() / "device.lock");
  set_age(tmp.path() / "device.lock", 60s);
  const auto started = std::chrono::steady_clock::now();
  auto lock = signin::acquire_device_lock(tmp.path(), 100ms);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind, LockErrorKind::Busy);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST(DeviceLock, SixteenProcessesNeverOverlap) {
  TempDir tmp;
  const auto dir = tmp.path() / "signin";
  const auto log = tmp.path() / "log";
  constexpr int processes = 16;
  constexpr int iterations = 200;
  std::vector<Worker> workers;
  for (int i = 0; i < processes; ++i) {
    workers.push_back(Worker::start({"stress", dir.string(), std::to_string(iterations), log.string()}));
  }
  for (auto& w : workers) EXPECT_EQ(w.wait_exit(), 0);

  std::ifstream in(log);
  std::string verb, pid, leave_verb, leave_pid;
  int pairs = 0;
  while (in >> verb >> pid) {
    ASSERT_EQ(verb, "enter") << "after " << pairs << " pairs";
    ASSERT_TRUE(in >> leave_verb >> leave_pid);
    ASSERT_EQ(leave_verb, "leave") << "two holders at once after " << pairs << " pairs";
    ASSERT_EQ(leave_pid, pid) << "two holders at once after " << pairs << " pairs";
    ++pairs;
  }
  EXPECT_EQ(pairs, processes * iterations);
  EXPECT_FALSE(fs::exists(dir / "device.lock"));
}

// A RaceBoard in a file that the test and its workers map.
class SharedBoard {
 public:
  explicit SharedBoard(fs::path path) : m_path(std::move(path)) {
    const int fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, sizeof(test_support::RaceBoard)) != 0) std::abort();
    void* mapped = ::mmap(nullptr, sizeof(test_support::RaceBoard), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) std::abort();
    m_board = new (mapped) test_support::RaceBoard();
  }
  ~SharedBoard() { ::munmap(m_board, sizeof(test_support::RaceBoard)); }
  test_support::RaceBoard* operator->() const { return m_board; }
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
  test_support::RaceBoard* m_board;
};

// Starts `processes` race workers of `threads` takers each, lets them all go at once and
// waits for them. Returns the workers' exit statuses.
std::vector<int> race_round(const fs::path& dir, const SharedBoard& board, int processes, int threads,
                            std::chrono::milliseconds timeout) {
  std::vector<Worker> workers;
  for (int i = 0; i < processes; ++i) {
    workers.push_back(Worker::start({"race", dir.string(), board.path().string(), std::to_string(threads),
                                     std::to_string(timeout.count())}));
  }
  while (board->ready.load() < processes) std::this_thread::sleep_for(100us);
  board->go.store(1);
  std::vector<int> statuses;
  for (auto& w : workers) statuses.push_back(w.wait_exit());
  return statuses;
}

// Many takers finding the same stale file at once: only one may break it, and the others must
// not remove the fresh lock that the breaker has just made.
TEST(DeviceLock, StaleLockBrokenByManyTakersLeavesOneHolder) {
  struct Case {
    int processes;
    int threads;
    int rounds;
  };
  for (const Case c : {Case{16, 1, 100}, Case{4, 4, 10}}) {
    SCOPED_TRACE(std::to_string(c.processes) + " processes of " + std::to_string(c.threads) + " threads");
    TempDir tmp;
    const auto dir = tmp.path() / "signin";
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      plant_lock(dir, 60s);
      SharedBoard board(tmp.path() / "board");
      const auto statuses = race_round(dir, board, c.processes, c.threads, 20s);
      for (const int status : statuses) ASSERT_EQ(status, 0);
      ASSERT_EQ(board->most.load(), 1) << "two holders at once";
      ASSERT_EQ(board->entries.load(), c.processes * c.threads);
      ASSERT_FALSE(fs::exists(dir / "device.lock"));
    }
  }
}

// The lock of a killed holder stays until it is stale, then exactly one taker at a time gets it.
TEST(DeviceLock, KilledHoldersLockIsBrokenOnceWhenStale) {
  TempDir tmp;
  const auto dir = tmp.path() / "signin";
  auto holder = Worker::start({"hold", dir.string(), "600000"});
  ASSERT_TRUE(holder.wait_held());
  ASSERT_EQ(::kill(holder.pid, SIGKILL), 0);
  EXPECT_EQ(holder.wait_exit(), 128 + SIGKILL);
  ASSERT_TRUE(fs::exists(dir / "device.lock"));

  // Aged to just under the stale age, so that the takers wait about a second instead of 20.
  set_age(dir / "device.lock", 19s);
  struct stat status {};
  ASSERT_EQ(::stat((dir / "device.lock").c_str(), &status), 0);
  const std::int64_t stale_from_ns =
      (static_cast<std::int64_t>(status.st_mtim.tv_sec) + 20) * 1'000'000'000 + status.st_mtim.tv_nsec;

  SharedBoard board(tmp.path() / "board");
  const auto statuses = race_round(dir, board, 16, 1, 10s);
  for (const int s : statuses) EXPECT_EQ(s, 0);
  EXPECT_EQ(board->most.load(), 1) << "two holders at once";
  EXPECT_EQ(board->entries.load(), 16);
  EXPECT_GE(board->first_entry_ns.load(), stale_from_ns) << "broken before it was stale";
  EXPECT_FALSE(fs::exists(dir / "device.lock"));
}

// The signed-out marker.

TEST(SigninMarker, ParseTable) {
  struct Case {
    std::string text;
    std::int64_t value;
  };
  const Case cases[] = {
      {"  42 \n", 42},
      {"+7", 7},
      {"-3", -3},
      {"0", 0},
      {"1700000000123\n", 1700000000123},
      {"\xE3\x80\x80" "5" "\xE2\x80\x83", 5},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"", 0},
      {"\n", 0},
      {"+", 0},
      {"-", 0},
      {"4 2", 0},
      {"9223372036854775808", 0},
      {"-9223372036854775809", 0},
      {"99999999999999999999999", 0},
      {"++1", 0},
      {"+-1", 0},
      {"0x10", 0},
      {"1.5", 0},
      {"1e3", 0},
      {"\xD9\xA1", 0},  // an Arabic-Indic digit one
      {"7\xFF", 0},
      {std::string("7\0", 2), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(signin::parse_signed_out_at(c.text), c.value) << testing::PrintToString(c.text);
  }
}

TEST(SigninMarker, ReadsOnlyARegularFileOfOurOwn) {
  TempDir tmp;
  const auto marker = tmp.path() / "signed-out-at";
  EXPECT_EQ(signin::read_signed_out_at(tmp.path()), 0) << "missing";
  EXPECT_EQ(signin::read_signed_out_at(tmp.path() / "nowhere"), 0);

  write_file(marker, "  42 \n");
  EXPECT_EQ(signin::read_signed_out_at(tmp.path()), 42);

  fs::remove(marker);
  write_file(tmp.path() / "elsewhere", "77\n");
  fs::create_symlink(tmp.path() / "elsewhere", marker);
  EXPECT_EQ(signin::read_signed_out_at(tmp.path()), 0) << "symbolic link";

  fs::remove(marker);
  ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0);
  EXPECT_EQ(signin::read_signed_out_at(tmp.path()), 0) << "a FIFO must not block the reader";

  fs::remove(marker);
  fs::create_directory(marker);
  EXPECT_EQ(signin::read_signed_out_at(tmp.path()), 0) << "directory";

  if (::geteuid() == 0) {
    fs::remove(marker);
    write_file(marker, "88\n");
    ASSERT_EQ(::chown(marker.c_str(), 65534, 65534), 0);
    EXPECT_EQ(signin::read_signed_out_at(tmp.path()), 0) << "another user's marker";
  }
}

TEST(SigninMarker, BumpGrows) {
  TempDir tmp;
  const auto dir = tmp.path() / "new" / "dir";
  const auto before = signin::now_unix_ms();
  signin::bump_signed_out_at(dir);
  const auto first = signin::read_signed_out_at(dir);
  EXPECT_GE(first, before);
  EXPECT_LE(first, signin::now_unix_ms());
  EXPECT_EQ(read_file(dir / "signed-out-at"), std::to_string(first) + "\n");

  signin::bump_signed_out_at(dir);
  EXPECT_GT(signin::read_signed_out_at(dir), first);

  // Garbage counts as 0, so the clock wins.
  write_file(dir / "signed-out-at", "garbage");
  signin::bump_signed_out_at(dir);
  EXPECT_GE(signin::read_signed_out_at(dir), before);
}

TEST(SigninMarker, BumpOfAFutureValueAddsOne) {
  TempDir tmp;
  const std::int64_t future = signin::now_unix_ms() + 3'600'000;
  write_file(tmp.path() / "signed-out-at", std::to_string(future) + "\n");
  signin::bump_signed_out_at(tmp.path());
  EXPECT_EQ(read_file(tmp.path() / "signed-out-at"), std::to_string(future + 1) + "\n");
  // Two bumps within one clock millisecond: the clock loses to the marker again.
  signin::bump_signed_out_at(tmp.path());
  EXPECT_EQ(signin::read_signed_out_at(tmp.path()), future + 2);

  write_file(tmp.path() / "signed-out-at", std::to_string(INT64_MAX));
  EXPECT_FALSE(signin::bump_signed_out_at(tmp.path())) << "a marker that cannot grow is a failure";
  EXPECT_EQ(signin::read_signed_out_at(tmp.path()), INT64_MAX) << "never wraps round";
}

TEST(SigninMarker, BumpFailsWhereTheMarkerCannotBeWritten) {
  TempDir tmp;
  fs::create_directory(tmp.path() / "signed-out-at");
  EXPECT_FALSE(signin::bump_signed_out_at(tmp.path()));
  fs::remove(tmp.path() / "signed-out-at");
  EXPECT_TRUE(signin::bump_signed_out_at(tmp.path()));
}

// A marker is a short number; a long file is damaged and reads as 0 without being read whole.
TEST(SigninMarker, LongMarkerIsDamaged) {
  TempDir tmp;
  const auto marker = tmp.path() / "signed-out-at";
  struct Case {
    std::string text;
    std::int64_t value;
  };
  for (const Case& c : {Case{std::string(43, ' ') + "-9223372036854775808\n", INT64_MIN},
                        Case{std::string(44, ' ') + "-9223372036854775808\n", 0},
                        Case{"12\n" + std::string(200 * 1024 * 1024, '0'), 0}}) {
    SCOPED_TRACE(c.text.size());
    write_file(marker, c.text);
    EXPECT_EQ(signin::read_signed_out_at(tmp.path()), c.value);
  }
  // A damaged marker counts as 0, so the next sign-out writes the clock's value over it.
  EXPECT_TRUE(signin::bump_signed_out_at(tmp.path()));
  EXPECT_GE(signin::read_signed_out_at(tmp.path()), signin::now_unix_ms() - 60'000);
}

TEST(SigninMarker, TwoBumpsInOneMillisecond) {
  TempDir tmp;
  // Back to back, most pairs land within one clock millisecond on an idle machine (on a busy
  // one perhaps none do; BumpOfAFutureValueAddsOne holds that case for certain). Every pair
  // must differ; where the clock has not passed the first value, the second is exactly one
  // more, and otherwise it is the clock's reading.
  for (int i = 0; i < 50; ++i) {
    signin::bump_signed_out_at(tmp.path());
    const auto first = signin::read_signed_out_at(tmp.path());
    const auto clock_before = signin::now_unix_ms();
    signin::bump_signed_out_at(tmp.path());
    const auto clock_after = signin::now_unix_ms();
    const auto second = signin::read_signed_out_at(tmp.path());
    ASSERT_GT(second, first);
    if (clock_after <= first) {
      EXPECT_EQ(second, first + 1);
    } else {
      EXPECT_GE(second, std::max(first + 1, clock_before));
      EXPECT_LE(second, std::max(first + 1, clock_after));
    }
  }
}

TEST(SigninMarker, BumpDoesNotFollowASymlink) {
  TempDir tmp;
  write_file(tmp.path() / "victim", "keep");
  fs::create_symlink(tmp.path() / "victim", tmp.path() / "signed-out-at");
  signin::bump_signed_out_at(tmp.path());
  EXPECT_EQ(read_file(tmp.path() / "victim"), "keep");
}

}  // namespace
