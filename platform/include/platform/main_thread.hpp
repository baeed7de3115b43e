// Running work on the main thread, which owns the event loop and every window and webview.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <source_location>
#include <type_traits>

#include "platform/result.hpp"

namespace platform {

// True on the thread that runs (or will run) the event loop.
bool on_main_thread();

// For code that touches what only the main thread may (GTK and WebKit objects, state kept
// without a lock because the loop serialises it): off the main thread this is a fatal error
// naming the caller, where it would otherwise corrupt that state without a trace.
void assert_main_thread(std::source_location where = std::source_location::current());

// Queues `fn` to run later on the main thread, also when called from the main thread itself.
// Fails once the event loop has ended; `fn` is then dropped without running.
Result<> post(std::function<void()> fn);

// Queues `fn` to run on the main thread once `delay` has passed: a timer of the event loop, so
// that nothing sleeps on a thread of its own to wait. Fails, dropping `fn`, once the loop has
// ended.
Result<> post_after(std::chrono::milliseconds delay, std::function<void()> fn);

inline constexpr const char* loop_gone_error = "the event loop is not running";

// Runs `fn` on the main thread and hands back its result: inline when already there, else
// posted and awaited. The waiting thread does not hold the loop. Fails when the loop has ended
// before `fn` could run.
template <class F>
auto run_on_main(F&& fn) -> Result<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  if (on_main_thread()) {
    if constexpr (std::is_void_v<R>) {
      fn();
      return {};
    } else {
      return fn();
    }
  }
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  auto posted = post([promise, f = std::forward<F>(fn)]() mutable {
    if constexpr (std::is_void_v<R>) {
      f();
      promise->set_value();
    } else {
      promise->set_value(f());
    }
  });
  if (!posted) return std::unexpected(posted.error());
  try {
    if constexpr (std::is_void_v<R>) {
      future.get();
      return {};
    } else {
      return future.get();
    }
  } catch (const std::future_error&) {
    // The closure was dropped unrun: the loop ended while we waited.
    return fail(loop_gone_error);
  }
}

namespace detail {
// Called by the application around its event loop.
void mark_main_thread();
void mark_loop_ended();
}  // namespace detail

}  // namespace platform
