#include "watcher.hpp"

#include <pthread.h>

#include <chrono>
#include <system_error>
#include <thread>

#include <base/fatal.hpp>
#include <platform/url.hpp>
#include <shared_signin/lock.hpp>

#include "log.hpp"

namespace shell {

namespace {
constexpr std::chrono::milliseconds watch_interval{1500};
}

bool check_signed_out_elsewhere(const platform::Window& window, std::string_view wall_address) {
  if (own_sign_outs_under_way.load() > 0) return window.url().has_value();
  const std::int64_t marker = signin::read_signed_out_at(signin::signin_dir());
  // A load and then a swap, not one compare-and-swap: when the focus handler and the watcher
  // see the same new value at once, both clear and navigate, which is harmless, and both
  // leave the same value behind.
  if (marker > last_seen_signed_out_at.load()) {
    last_seen_signed_out_at.exchange(marker);
    log_signin("signed out elsewhere: clearing this app's cookies and showing the sign-in wall");
    platform::Window target = window;
    (void)target.clear_all_browsing_data();
    if (auto wall = platform::Url::parse(wall_address)) {
      // The platform holds this navigation back until the data is gone.
      return target.navigate(*wall).has_value();
    }
  }
  return window.url().has_value();
}

void watch_signed_out_elsewhere(platform::Window window, std::string wall_address) {
  for (;;) {
    std::this_thread::sleep_for(watch_interval);
    if (!check_signed_out_elsewhere(window, wall_address)) return;
  }
}

void on_main_window_event(const platform::Window& window, std::string_view wall_address,
                          const platform::WindowEvent& event) {
  if (event.kind != platform::WindowEventKind::Focused) return;
  (void)check_signed_out_elsewhere(window, wall_address);
}

void start_signed_out_watchers(const platform::Window& main_window, std::string_view wall_address) {
  // The listener lives in the window's own list, which the window empties when it is destroyed,
  // so the handle it holds does not keep the window's state alive for ever.
  platform::Window window = main_window;
  (void)window.on_event(
      [window = main_window, wall = std::string(wall_address)](const platform::WindowEvent& event) {
        on_main_window_event(window, wall, event);
      });
  try {
    std::thread watcher(
        [window = main_window, wall = std::string(wall_address)]() mutable {
          // A name of its own makes the thread easy to tell apart in a debugger or in /proc.
          pthread_setname_np(pthread_self(), "signin-watcher");
          watch_signed_out_elsewhere(std::move(window), std::move(wall));
        });
    watcher.detach();
  } catch (const std::system_error&) {
    base::fatal("failed to spawn thread");
  }
}

}  // namespace shell
