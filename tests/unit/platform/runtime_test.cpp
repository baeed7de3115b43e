// The run time's blocking pool grows with its waiting work: sign-in bodies that wait on one
// another (a lock, a reply) must all be running at once, or they would wait for ever.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/runtime.hpp"

namespace {

TEST(Runtime, BlockingPoolRunsEveryWaitingBodyAtOnce) {
  for (int round = 0; round < 3; ++round) {  // the pool's idle threads serve later rounds
    SCOPED_TRACE(round);
    constexpr int bodies = 40;
    std::mutex mutex;
    std::condition_variable all_in;
    int arrived = 0;
    std::vector<std::future<bool>> done;
    for (int i = 0; i < bodies; ++i) {
      done.push_back(platform::Runtime::get().spawn_blocking([&] {
        std::unique_lock lock(mutex);
        ++arrived;
        all_in.notify_all();
        return all_in.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == bodies; });
      }));
    }
    for (auto& body : done) EXPECT_TRUE(body.get());
  }
}

TEST(Runtime, WorkersAndBlockingBodiesTogether) {
  // A task on a worker that waits for a blocking body, as the sign-in commands do, while
  // more such tasks than there are workers are queued.
  constexpr int tasks = 32;
  std::vector<std::future<int>> results;
  std::vector<std::shared_ptr<std::promise<int>>> promises;
  for (int i = 0; i < tasks; ++i) {
    auto promise = std::make_shared<std::promise<int>>();
    results.push_back(promise->get_future());
    platform::Runtime::get().spawn([promise, i] {
      auto inner = platform::Runtime::get().spawn_blocking([i] { return i * 2; });
      promise->set_value(inner.get());
    });
  }
  for (int i = 0; i < tasks; ++i) {
    ASSERT_EQ(results[i].wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(results[i].get(), i * 2);
  }
}

// Tasks awaiting slow blocking bodies, more of them than there can be workers: the workers
// stay free for other tasks, and each continuation gets its body's result or exception once.
TEST(Runtime, AwaitingABlockingBodyHoldsNoWorker) {
  constexpr int awaiting = 16;  // twice the largest worker pool
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int continued = 0;
  std::vector<int> values;
  int failures = 0;
  for (int i = 0; i < awaiting; ++i) {
    platform::Runtime::get().spawn([&, i] {
      platform::Runtime::get().spawn_blocking_then(
          [&, i] {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return open; });
            if (i == 0) throw std::runtime_error("body failed");
            return i;
          },
          [&](std::future<int> done) {
            std::lock_guard lock(mutex);
            try {
              values.push_back(done.get());
            } catch (const std::runtime_error&) {
              ++failures;
            }
            ++continued;
            changed.notify_all();
          });
    });
  }

  std::promise<void> other;
  auto other_done = other.get_future();
  platform::Runtime::get().spawn([&] { other.set_value(); });
  EXPECT_EQ(other_done.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "a task waited behind bodies that were still blocked";

  std::unique_lock lock(mutex);
  EXPECT_EQ(continued, 0) << "continued before the body ended";
  open = true;
  changed.notify_all();
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return continued == awaiting; }));
  EXPECT_EQ(failures, 1);
  std::sort(values.begin(), values.end());
  std::vector<int> expected;
  for (int i = 1; i < awaiting; ++i) expected.push_back(i);
  EXPECT_EQ(values, expected);
}

}  // namespace
