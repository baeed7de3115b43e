#include "shared_signin/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fd.hpp"
#include "base/os_error.hpp"
#include "base/private_dir.hpp"
#include "shared_signin/record.hpp"
#include "shared_signin/text.hpp"

namespace signin {
namespace {

constexpr const char* lock_name = "device.lock";
constexpr const char* marker_name = "signed-out-at";
constexpr auto stale_after = std::chrono::milliseconds(20'000);
constexpr auto poll_interval = std::chrono::milliseconds(40);
// The longest a holder's release waits for a break in progress before it removes its file
// without the guard.
constexpr auto release_guard_wait = std::chrono::milliseconds(500);
// Longer than any marker this code writes ("-9223372036854775808\n" is 21 bytes) with room for
// white space another writer may add. A longer file is damaged.
constexpr std::size_t marker_cap = 64;

LockError io_error(int error) { return {LockErrorKind::Io, base::errno_text(error)}; }

const char* env_value(const char* name) {
  const char* value = std::getenv(name);
  return (value != nullptr && *value != '\0') ? value : nullptr;
}

// Whether a lock file with this status was left by a process that died: more than 20 s old,
// counted in whole milliseconds. A time in the future never is.
bool lock_is_stale(const struct stat& status) {
  const auto modified = std::chrono::seconds(status.st_mtim.tv_sec) +
                        std::chrono::nanoseconds(status.st_mtim.tv_nsec);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - modified);
  return age > stale_after;
}

// An exclusive flock on the sign-in directory, held while a taker removes a stale lock file
// or a holder removes its own. Every remover judges the file and removes it inside this guard,
// and a new file can only be created while none exists, so the file judged is the file
// removed: no taker can take away a fresh lock that another taker has just created.
// flock belongs to the open directory, which each lock attempt opens for itself, so threads
// of one process are kept apart as well as processes.
class BreakGuard {
 public:
  explicit BreakGuard(int dir_fd) noexcept
      : m_fd(::flock(dir_fd, LOCK_EX | LOCK_NB) == 0 ? dir_fd : -1) {}
  BreakGuard(const BreakGuard&) = delete;
  BreakGuard& operator=(const BreakGuard&) = delete;
  ~BreakGuard() {
    if (m_fd >= 0) ::flock(m_fd, LOCK_UN);
  }
  bool held() const noexcept { return m_fd >= 0; }

 private:
  int m_fd;
};

// What a taker found when it tried to break the lock file.
enum class Break {
  Gone,      // there is no lock file now: try to create it at once
  Kept,      // the file is not stale, or another taker is breaking it now: wait
  Stuck,     // stale but cannot be removed (say it is a directory): wait, never spin
};

Break break_if_stale(int dir_fd) {
  struct stat status {};
  if (::fstatat(dir_fd, lock_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Break::Gone : Break::Kept;
  }
  if (!lock_is_stale(status)) return Break::Kept;
  const BreakGuard guard(dir_fd);
  if (!guard.held()) return Break::Kept;
  // Judged again inside the guard: the file seen a moment ago may have been broken and
  // replaced by a fresh one since.
  if (::fstatat(dir_fd, lock_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Break::Gone : Break::Kept;
  }
  if (!lock_is_stale(status)) return Break::Kept;
  if (::unlinkat(dir_fd, lock_name, 0) == 0 || errno == ENOENT) return Break::Gone;
  return Break::Stuck;
}

}  // namespace

std::filesystem::path signin_dir() {
  if (const char* explicit_dir = env_value("ORMEL_SIGNIN_DIR")) return explicit_dir;

  std::string base;
  if (const char* runtime = env_value("XDG_RUNTIME_DIR")) {
    base = runtime;
  } else if (const char* tmp = env_value("TMPDIR")) {
    base = tmp;
  } else {
    base = "/tmp";
  }

  // FNV-1a over HOME with the 64-bit basis and prime cut to 32 bits: the low half of the
  // 64-bit hash, which is what every shell of the platform computes.
  std::uint32_t hash = 0x84222325u;
  if (const char* home = std::getenv("HOME"); home != nullptr && is_valid_utf8(home)) {
    for (const char* p = home; *p != '\0'; ++p) {
      hash ^= static_cast<std::uint8_t>(*p);
      hash *= 0x1B3u;
    }
  }
  char name[32];
  std::snprintf(name, sizeof name, "ormel-signin-%08x", static_cast<unsigned>(hash));

  if (!base.ends_with('/')) base += '/';
  return base + name;
}

DeviceLock::DeviceLock(std::filesystem::path path, int dir_fd, int file_fd)
    : m_path(std::move(path)), m_held(true), m_dir_fd(dir_fd), m_file_fd(file_fd) {}

DeviceLock::DeviceLock(DeviceLock&& other) noexcept
    : m_path(std::move(other.m_path)),
      m_held(std::exchange(other.m_held, false)),
      m_dir_fd(std::exchange(other.m_dir_fd, -1)),
      m_file_fd(std::exchange(other.m_file_fd, -1)) {}

DeviceLock& DeviceLock::operator=(DeviceLock&& other) noexcept {
  if (this != &other) {
    release_device_lock(*this);
    m_path = std::move(other.m_path);
    m_held = std::exchange(other.m_held, false);
    m_dir_fd = std::exchange(other.m_dir_fd, -1);
    m_file_fd = std::exchange(other.m_file_fd, -1);
  }
  return *this;
}

DeviceLock::~DeviceLock() { release_device_lock(*this); }

void release_device_lock(DeviceLock& lock) noexcept {
  if (lock.m_held) {
    // A holder slower than 20 s may have had its file broken as stale and replaced by another
    // holder's; that one is not ours to remove. The check and the removal run inside the
    // break guard, so that a taker breaking our file cannot remove a successor's instead.
    // A taker holds the guard only for a status read and an unlink; should one be stopped
    // inside it, the file is still removed after a short wait rather than left behind.
    const auto give_up = std::chrono::steady_clock::now() + release_guard_wait;
    std::optional<BreakGuard> guard;
    for (;;) {
      guard.emplace(lock.m_dir_fd);
      if (guard->held() || std::chrono::steady_clock::now() >= give_up) break;
      guard.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    struct stat ours {};
    struct stat current {};
    if (::fstat(lock.m_file_fd, &ours) == 0 &&
        ::fstatat(lock.m_dir_fd, lock_name, &current, AT_SYMLINK_NOFOLLOW) == 0 &&
        current.st_dev == ours.st_dev && current.st_ino == ours.st_ino) {
      ::unlinkat(lock.m_dir_fd, lock_name, 0);
    }
    lock.m_held = false;
  }
  for (int* fd : {&lock.m_file_fd, &lock.m_dir_fd}) {
    if (*fd >= 0) ::close(std::exchange(*fd, -1));
  }
}

std::expected<DeviceLock, LockError> acquire_device_lock(const std::filesystem::path& dir,
                                                         std::chrono::nanoseconds timeout) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(LockError{LockErrorKind::Io, ec.message()});

  // The directory may sit in a folder that other users can write to. Only a real directory
  // of our own keeps them from holding or forging the lock and the marker.
  auto opened = base::open_private_dir(dir.c_str());
  if (!opened) {
    const base::PrivateDirError& why = opened.error();
    using Kind = base::PrivateDirError::Kind;
    if (why.kind == Kind::foreign_owner || (why.kind == Kind::not_directory && why.error == 0)) {
      return std::unexpected(LockError{LockErrorKind::Io, "sign-in directory is not owned by this user"});
    }
    return std::unexpected(io_error(why.error));
  }
  base::UniqueFd dir_fd = std::move(*opened);

  const auto lock_path = dir / lock_name;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    base::UniqueFd fd(::openat(dir_fd.get(), lock_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.get() >= 0) {
      const std::string pid = std::to_string(::getpid()) + "\n";
      base::write_all(fd.get(), pid);  // the lock is taken whether or not the pid got written
      return DeviceLock(lock_path, dir_fd.release(), fd.release());
    }
    if (errno != EEXIST) return std::unexpected(io_error(errno));

    // A stale file removed goes straight back to taking the lock, with no wait.
    if (break_if_stale(dir_fd.get()) == Break::Gone) continue;
    if (std::chrono::steady_clock::now() - start >= timeout) {
      return std::unexpected(LockError{LockErrorKind::Busy, {}});
    }
    std::this_thread::sleep_for(poll_interval);
  }
}

std::int64_t parse_signed_out_at(std::string_view text) {
  if (!is_valid_utf8(text)) return 0;
  std::string_view number = trim_white_space(text);
  bool negative = false;
  if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
    negative = number.front() == '-';
    number.remove_prefix(1);
  }
  if (number.empty()) return 0;
  for (const char c : number) {
    if (c < '0' || c > '9') return 0;
  }
  // Parse the magnitude as unsigned so that the smallest value still fits.
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), magnitude);
  if (error != std::errc() || end != number.data() + number.size()) return 0;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) return magnitude <= max ? static_cast<std::int64_t>(magnitude) : 0;
  if (magnitude <= max) return -static_cast<std::int64_t>(magnitude);
  if (magnitude == max + 1) return std::numeric_limits<std::int64_t>::min();
  return 0;
}

std::int64_t read_signed_out_at(const std::filesystem::path& dir) {
  // O_NONBLOCK keeps a FIFO planted under the name from hanging the reader.
  base::UniqueFd fd(::open((dir / marker_name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return 0;
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
    return 0;
  }
  // One byte past the cap tells a damaged marker from a full one without reading the rest.
  char buffer[marker_cap + 1];
  std::size_t length = 0;
  while (length < sizeof buffer) {
    const ssize_t n = ::read(fd.get(), buffer + length, sizeof buffer - length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  if (length > marker_cap) return 0;
  return parse_signed_out_at(std::string_view(buffer, length));
}

bool bump_signed_out_at(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::int64_t previous = read_signed_out_at(dir);
  // A marker at the largest value cannot grow, so no other shell could tell this sign-out.
  if (previous == std::numeric_limits<std::int64_t>::max()) return false;
  const std::int64_t value = std::max(now_unix_ms(), previous + 1);
  base::UniqueFd fd(::open((dir / marker_name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) return false;
  return base::write_all(fd.get(), std::to_string(value) + "\n") == 0 && fd.reset() == 0;
}

}  // namespace signin
