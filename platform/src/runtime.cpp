#include "platform/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {
namespace {

// A queue served by threads. Fixed pools start all their threads at once; growing pools start
// a thread whenever no idle one is left, up to `max_threads`, and let idle threads go after a
// while so that a burst of sign-in work leaves nothing behind.
class Pool {
 public:
  Pool(std::size_t min_threads, std::size_t max_threads, bool growing)
      : m_max(max_threads), m_growing(growing) {
    std::lock_guard lock(m_mutex);
    for (std::size_t i = 0; i < min_threads; ++i) start_thread_locked();
  }

  void submit(std::function<void()> job) {
    std::lock_guard lock(m_mutex);
    m_jobs.push_back(std::move(job));
    if (m_growing && m_idle < m_jobs.size() && m_threads < m_max) start_thread_locked();
    m_ready.notify_one();
  }

 private:
  void start_thread_locked() {
    ++m_threads;
    std::thread([this] { serve(); }).detach();
  }

  void serve() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      ++m_idle;
      bool have_job = m_growing
          ? m_ready.wait_for(lock, std::chrono::seconds(10), [this] { return !m_jobs.empty(); })
          : (m_ready.wait(lock, [this] { return !m_jobs.empty(); }), true);
      --m_idle;
      if (!have_job) {
        --m_threads;
        return;
      }
      auto job = std::move(m_jobs.front());
      m_jobs.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // A task's own failure must not take the pool down. spawn_blocking keeps its
        // exceptions in the future; anything else is reported and dropped.
        std::fputs("a background task ended with an exception\n", stderr);
      }
      lock.lock();
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<std::function<void()>> m_jobs;
  std::size_t m_threads = 0;
  std::size_t m_idle = 0;
  const std::size_t m_max;
  const bool m_growing;
};

}  // namespace

struct Runtime::Pools {
  Pool workers;
  Pool blocking;
  Pools()
      : workers(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8),
                std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8), false),
        blocking(0, 64, true) {}
};

Runtime::Runtime() : m_pools(std::make_unique<Pools>()) {}
Runtime::~Runtime() = default;

Runtime& Runtime::get() {
  // Never destroyed: its threads are detached and may still be running at exit.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

void Runtime::spawn(std::function<void()> task) { m_pools->workers.submit(std::move(task)); }

void Runtime::submit_blocking(std::function<void()> job) {
  m_pools->blocking.submit(std::move(job));
}

}  // namespace platform
