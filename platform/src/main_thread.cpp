/*
 * Queues functions onto GLib's default main context and tells callers whether they are on the main
 * thread. post and post_after differ in the GSource they create; both hand it to attach_posted,
 * which ties the function to it or refuses once the loop is marked as ended.
 */
#include "platform/main_thread.hpp"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "base/fatal.hpp"

namespace platform {
namespace {

std::atomic<bool> g_loop_ended{false};
std::thread::id g_main_id = std::this_thread::get_id();  // the thread of static init: main

struct Posted {
  std::function<void()> fn;
};

// Runs the function once: G_SOURCE_REMOVE takes the source off the context, and drop_posted_cb
// then frees the Posted, so it is not deleted here.
gboolean run_posted_cb(gpointer data) {
  auto* posted = static_cast<Posted*>(data);
  std::function<void()> fn = std::move(posted->fn);
  if (fn) fn();
  return G_SOURCE_REMOVE;
}

void drop_posted_cb(gpointer data) { delete static_cast<Posted*>(data); }

// Takes over the caller's reference to the source, so both the refusal and the success path give
// it up.
Result<> attach_posted(GSource* source, std::function<void()> fn) {
  if (g_loop_ended.load(std::memory_order_acquire)) {
    g_source_unref(source);
    return fail(loop_gone_error);
  }
  // Idle sources start at a lower priority; this puts posted and delayed functions on the same
  // level.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted_cb, new Posted{std::move(fn)}, drop_posted_cb);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
  return {};
}

}  // namespace

bool on_main_thread() { return std::this_thread::get_id() == g_main_id; }

void assert_main_thread(std::source_location where) {
  if (on_main_thread()) return;
  base::fatal(std::string("not on the main thread: ") + where.function_name() + " (" +
              where.file_name() + ":" + std::to_string(where.line()) + ")");
}

Result<> post(std::function<void()> fn) { return attach_posted(g_idle_source_new(), std::move(fn)); }

Result<> post_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  // A negative delay such as -5 becomes 0, and a huge one stops at what a guint holds instead of
  // wrapping.
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(delay.count(), 0, G_MAXUINT);
  return attach_posted(g_timeout_source_new(static_cast<guint>(ms)), std::move(fn));
}

namespace detail {
void mark_main_thread() { g_main_id = std::this_thread::get_id(); }
void mark_loop_ended() { g_loop_ended.store(true, std::memory_order_release); }
}  // namespace detail

}  // namespace platform
