// The async run time: a fixed pool of workers for command tasks, and a growing pool of
// blocking threads for work that waits on files, locks, D-Bus or the network. Tasks never
// touch GTK; they reach windows through handles that post to the main thread.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace platform {

class Runtime {
 public:
  // The process-wide run time, started on first use.
  static Runtime& get();

  // Runs `task` on a worker. The task's join handle is not kept.
  void spawn(std::function<void()> task);

  // Runs `fn` on the blocking pool and gives its result through the future. A body that throws
  // leaves the exception in the future, so the awaiting side sees the task as not completed.
  template <class F>
  auto spawn_blocking(F&& fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto future = task->get_future();
    submit_blocking([task] { (*task)(); });
    return future;
  }

  // Runs `fn` on the blocking pool, then `then` as a task on a worker, given the finished
  // future: the body's result, or the exception it ended with. Nothing waits for the body in
  // between, so a slow body holds a blocking thread and never a worker. This is how a task
  // awaits blocking work: it ends after starting it, and `then` carries on with the result.
  template <class F, class Then>
  void spawn_blocking_then(F&& fn, Then&& then) {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto future = std::make_shared<std::future<R>>(task->get_future());
    auto next = std::make_shared<std::decay_t<Then>>(std::forward<Then>(then));
    submit_blocking([this, task, future, next] {
      (*task)();
      spawn([future, next] { (*next)(std::move(*future)); });
    });
  }

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

 private:
  Runtime();
  ~Runtime();
  void submit_blocking(std::function<void()> job);
  struct Pools;
  std::unique_ptr<Pools> m_pools;
};

}  // namespace platform
