// A separate process that takes the device lock, for the lock tests and the lock benchmark.
//
//   signin_lock_worker hold DIR MILLISECONDS
//       takes the lock (10 s time-out), prints "held" on stdout, holds it, releases, exits 0.
//   signin_lock_worker stress DIR ITERATIONS LOG
//       takes and releases the lock ITERATIONS times, appending "enter PID" and "leave PID"
//       lines to LOG while holding it.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "shared_signin/lock.hpp"

namespace {

bool append_line(int fd, const std::string& line) {
  return ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

int hold(const char* dir, int milliseconds) {
  auto lock = signin::acquire_device_lock(dir, std::chrono::seconds(10));
  if (!lock) return 3;
  std::puts("held");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  return 0;
}

int stress(const char* dir, int iterations, const char* log_path) {
  const int log = ::open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (log < 0) return 4;
  const std::string pid = std::to_string(::getpid());
  std::mt19937 random(static_cast<unsigned>(::getpid()));
  std::uniform_int_distribution<int> pause_us(0, 300);
  for (int i = 0; i < iterations; ++i) {
    auto lock = signin::acquire_device_lock(dir, std::chrono::seconds(120));
    if (!lock) return 5;
    if (!append_line(log, "enter " + pid + "\n")) return 6;
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
    if (!append_line(log, "leave " + pid + "\n")) return 6;
    signin::release_device_lock(*lock);
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
  }
  ::close(log);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "hold" && argc == 4) return hold(argv[2], std::atoi(argv[3]));
  if (mode == "stress" && argc == 5) return stress(argv[2], std::atoi(argv[3]), argv[4]);
  std::fputs("usage: signin_lock_worker hold DIR MS | stress DIR ITERATIONS LOG\n", stderr);
  return 2;
}
