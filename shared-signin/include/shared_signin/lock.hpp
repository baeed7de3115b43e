// The per-user sign-in directory, its device lock and the signed-out marker.
//
// The directory holds "device.lock", whose presence gives one process at a time the right to
// change the shared record, and "signed-out-at", the time of the latest sign-out everywhere,
// which only ever grows. These two files and the secret store are the only ways in which the
// platform's shells of one user coordinate.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace signin {

// ORMEL_SIGNIN_DIR when set and not empty; otherwise XDG_RUNTIME_DIR (or TMPDIR, or /tmp)
// joined with "ormel-signin-" and a 32-bit FNV-1a hash of HOME. Computed afresh at every call.
std::filesystem::path signin_dir();

enum class LockErrorKind {
  Busy,  // the lock stayed taken until the time-out ran out
  Io,    // the directory or the lock file could not be made or is not safe to use
};

struct LockError {
  LockErrorKind kind;
  std::string message;  // the system's error text for Io, empty for Busy
};

// The guard of a held device lock; dropping it removes the lock file.
class DeviceLock {
 public:
  DeviceLock(DeviceLock&& other) noexcept;
  DeviceLock& operator=(DeviceLock&& other) noexcept;
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;
  ~DeviceLock();

  const std::filesystem::path& path() const noexcept { return m_path; }
  bool held() const noexcept { return m_held; }

 private:
  friend std::expected<DeviceLock, LockError> acquire_device_lock(const std::filesystem::path&,
                                                                  std::chrono::nanoseconds);
  friend void release_device_lock(DeviceLock& lock) noexcept;
  DeviceLock(std::filesystem::path path, int dir_fd, int file_fd);

  std::filesystem::path m_path;
  bool m_held = false;
  int m_dir_fd = -1;
  // Kept open while held, so that the file's inode cannot be reused by another holder's file.
  int m_file_fd = -1;
};

// Takes the lock in `dir`, creating the directory if needed, waiting in 40 ms steps for up to
// `timeout`. A lock file whose modification time is more than 20 s old was left by a process
// that died and is broken at once. The directory must be a real directory (not a symbolic
// link) owned by this user; anything else is an Io error, because another user could hold or
// forge the files in it.
std::expected<DeviceLock, LockError> acquire_device_lock(const std::filesystem::path& dir,
                                                         std::chrono::nanoseconds timeout);

// Removes the lock file if the guard holds it. Also run by the guard's destructor.
void release_device_lock(DeviceLock& lock) noexcept;

// The value of dir/"signed-out-at", or 0 when it is missing, unreadable, longer than a marker
// can be, or not an integer.
std::int64_t read_signed_out_at(const std::filesystem::path& dir);

// Writes max(now in Unix ms, current marker + 1) to dir/"signed-out-at". False when the marker
// could not be written, or is at the largest value and cannot grow: then no other shell can
// see the sign-out. Callers hold the device lock.
bool bump_signed_out_at(const std::filesystem::path& dir);

// The marker's text format: optional white space, an optional single sign, ASCII digits,
// optional white space; the value must fit 64 bits. Anything else gives 0.
std::int64_t parse_signed_out_at(std::string_view text);

}  // namespace signin
