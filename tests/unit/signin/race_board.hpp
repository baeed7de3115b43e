// Shared memory between the lock tests and their worker processes: a start flag, so that every
// taker tries at the same moment, and a count of the processes that hold the lock right now.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace test_support {

struct RaceBoard {
  std::atomic<int> ready{0};    // workers mapped and waiting
  std::atomic<int> go{0};       // set by the test to start them all
  std::atomic<int> holders{0};  // holding the lock right now
  std::atomic<int> most{0};     // the largest value `holders` has had
  std::atomic<int> entries{0};  // lock takings so far
  // Wall clock (ns since the epoch) of the first taking of the round.
  std::atomic<std::int64_t> first_entry_ns{0};

  void enter() {
    const int now_holding = holders.fetch_add(1) + 1;
    int seen = most.load();
    while (now_holding > seen && !most.compare_exchange_weak(seen, now_holding)) {
    }
    std::int64_t none = 0;
    const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    first_entry_ns.compare_exchange_strong(none, wall);
    entries.fetch_add(1);
  }
  void leave() { holders.fetch_sub(1); }
};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<std::int64_t>::is_always_lock_free,
              "the board is shared between processes");

}  // namespace test_support
