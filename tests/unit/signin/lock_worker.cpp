// A separate process that takes the device lock, for the lock tests and the lock benchmark.
//
//   signin_lock_worker hold DIR MILLISECONDS
//       takes the lock (10 s time-out), prints "held" on stdout, holds it, releases, exits 0.
//   signin_lock_worker stress DIR ITERATIONS LOG
//       takes and releases the lock ITERATIONS times, appending "enter PID" and "leave PID"
//       lines to LOG while holding it.
//   signin_lock_worker race DIR SHARED THREADS TIMEOUT_MS
//       maps SHARED (a RaceBoard), waits for its start flag, then in each of THREADS threads
//       takes the lock once, counts itself as a holder on the board for 2 ms, and releases.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include <vector>

#include "race_board.hpp"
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

int race(const char* dir, const char* shared_path, int threads, int timeout_ms) {
  const int fd = ::open(shared_path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return 4;
  void* mapped = ::mmap(nullptr, sizeof(test_support::RaceBoard), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) return 4;
  auto* board = static_cast<test_support::RaceBoard*>(mapped);
  board->ready.fetch_add(1);
  while (board->go.load() == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));

  std::atomic<int> failures{0};
  std::vector<std::thread> takers;
  for (int i = 0; i < threads; ++i) {
    takers.emplace_back([&] {
      auto lock = signin::acquire_device_lock(dir, std::chrono::milliseconds(timeout_ms));
      if (!lock) {
        failures.fetch_add(1);
        return;
      }
      board->enter();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      board->leave();
    });
  }
  for (auto& t : takers) t.join();
  return failures.load() == 0 ? 0 : 5;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "hold" && argc == 4) return hold(argv[2], std::atoi(argv[3]));
  if (mode == "stress" && argc == 5) return stress(argv[2], std::atoi(argv[3]), argv[4]);
  if (mode == "race" && argc == 6) return race(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  std::fputs("usage: signin_lock_worker hold DIR MS | stress DIR ITERATIONS LOG | race DIR SHARED THREADS TIMEOUT_MS\n",
             stderr);
  return 2;
}
