// How long a process waiting for the device lock takes to get it once its holder lets go.
//
// This process holds the lock; a forked child waits for it. After a random pause the holder
// notes the time and releases; the child notes when it has the lock, lets it go and reports.
// The waiter polls every 40 ms, so the hand-off can take anything up to one poll. Side by side
// in the same run, the same child also waits with a bare loop of create-exclusive and a 40 ms
// sleep: the floor of any lock that is a file and a poll. Rounds alternate between the two.
//
//   bench_lock [ROUNDS]     (300 releases of each kind by default)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "shared_signin/lock.hpp"

namespace {

using namespace std::chrono_literals;

// CLOCK_MONOTONIC is one clock for every process of the machine.
std::int64_t now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

bool read_all(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, const void* data, std::size_t size) {
  return ::write(fd, data, size) == static_cast<ssize_t>(size);
}

// The waiting child: for each command byte, waits for the lock in that way, lets it go again
// and reports the instant it had it.
[[noreturn]] void waiter(const std::filesystem::path& dir, int commands, int results) {
  const auto lock_path = dir / "device.lock";
  char command = 0;
  while (read_all(commands, &command, 1) && command != 'q') {
    std::int64_t acquired = 0;
    if (command == 'l') {
      auto lock = signin::acquire_device_lock(dir, 10s);
      acquired = now_ns();
      if (!lock) ::_exit(3);
      signin::release_device_lock(*lock);
    } else {
      for (;;) {
        const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
          acquired = now_ns();
          ::close(fd);
          ::unlink(lock_path.c_str());
          break;
        }
        std::this_thread::sleep_for(40ms);
      }
    }
    if (!write_all(results, &acquired, sizeof acquired)) ::_exit(4);
  }
  ::_exit(0);
}

struct Distribution {
  double min, p50, p90, p99, max;
};

// Nearest-rank percentiles of the samples, in milliseconds.
Distribution distribution(std::vector<std::int64_t> samples) {
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    const auto rank = static_cast<std::size_t>(q * static_cast<double>(samples.size()) + 0.999999);
    return static_cast<double>(samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1]) / 1e6;
  };
  return {static_cast<double>(samples.front()) / 1e6, at(0.50), at(0.90), at(0.99),
          static_cast<double>(samples.back()) / 1e6};
}

void print_row(const char* name, const Distribution& d, const char* unit) {
  std::printf("%-24s %8.2f %8.2f %8.2f %8.2f %8.2f  %s\n", name, d.min, d.p50, d.p90, d.p99, d.max, unit);
}

Distribution ratio(const Distribution& a, const Distribution& b) {
  return {a.min / b.min, a.p50 / b.p50, a.p90 / b.p90, a.p99 / b.p99, a.max / b.max};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;

  std::string pattern = (std::filesystem::temp_directory_path() / "bench-lock-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path dir = pattern;

  int commands[2], results[2];
  if (::pipe(commands) != 0 || ::pipe(results) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(commands[1]);
    ::close(results[0]);
    waiter(dir, commands[0], results[1]);
  }
  ::close(commands[0]);
  ::close(results[1]);

  std::mt19937 random(20261231);
  // Long enough for the waiter to have found the lock taken; the spread puts the release at
  // every point of its 40 ms poll.
  std::uniform_int_distribution<int> pause_us(45'000, 125'000);
  std::vector<std::int64_t> library, bare;
  for (int i = 0; i < 2 * rounds; ++i) {
    const char command = i % 2 == 0 ? 'l' : 'b';
    auto lock = signin::acquire_device_lock(dir, 5s);
    if (!lock) {
      std::fprintf(stderr, "the holder could not take the lock\n");
      return 1;
    }
    if (!write_all(commands[1], &command, 1)) return 1;
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
    const std::int64_t released = now_ns();
    signin::release_device_lock(*lock);
    std::int64_t acquired = 0;
    if (!read_all(results[0], &acquired, sizeof acquired)) {
      std::fprintf(stderr, "the waiter gave up\n");
      return 1;
    }
    (command == 'l' ? library : bare).push_back(acquired - released);
  }
  const char quit = 'q';
  write_all(commands[1], &quit, 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  const Distribution lock_d = distribution(library);
  const Distribution bare_d = distribution(bare);
  const Distribution poll{40, 40, 40, 40, 40};
  std::printf("lock hand-off: release by the holder until the waiting process holds it\n");
  std::printf("%d releases of each kind, alternating\n\n", rounds);
  std::printf("%-24s %8s %8s %8s %8s %8s\n", "", "min", "p50", "p90", "p99", "max");
  print_row("acquire_device_lock", lock_d, "ms");
  print_row("bare 40 ms poll", bare_d, "ms");
  print_row("lock / bare poll", ratio(lock_d, bare_d), "ratio");
  print_row("lock / 40 ms", ratio(lock_d, poll), "ratio");
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
