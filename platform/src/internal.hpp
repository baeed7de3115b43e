// State shared by the platform's own sources. Members marked "main thread" are touched only
// there; the rest is guarded as noted.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "base/glib.hpp"
#include "platform/app.hpp"
#include "platform/context.hpp"
#include "platform/main_thread.hpp"
#include "platform/url.hpp"

namespace platform::detail {

using base::GObjectPtr;

// What a window needs to bring its page back when its web process dies (window.cpp).
struct PageRecovery;

struct WindowState {
  std::string label;
  std::weak_ptr<AppState> app;

  // Main thread only, without a lock: window operations reach these through run_on_main, and
  // the bridge's helpers below assert where they run.
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  bool fullscreen = false;
  bool maximized = false;
  // A resize asked for that the window manager has not applied yet: centring right after a
  // resize must place the new size, not the old one. When a centring was asked meanwhile, the
  // window is centred again once the size arrives, since until then the window manager may
  // still move it (leaving fullscreen or maximized, it restores an older geometry first).
  struct PendingSize {
    int width, height;
    bool centre_on_arrival = false;
  };
  std::optional<PendingSize> pending_size;
  int min_width = 0, min_height = 0;
  std::vector<std::function<void(const WindowEvent&)>> listeners;
  // Page listeners of the current document: (event name, handler id), ordered so that adding
  // and removing one costs the same however many there are.
  std::multiset<std::pair<std::string, std::uint64_t>> page_listeners;
  // The address and origin of the last call of the page, what the address parsed to (nothing
  // when it does not parse) and whether the origin is the address's own.
  struct CheckedPage {
    std::string address;
    std::string origin;
    std::optional<Url> url;
    bool trusted;
  };
  std::optional<CheckedPage> last_page;
  // Clears of website data still running, and the navigation that waits for them.
  int pending_clears = 0;
  std::optional<std::string> deferred_navigation;
  // Made with the window: its page's calls in flight and its reloads after crashes.
  std::shared_ptr<PageRecovery> recovery;
};

struct AppState {
  ApplicationContext context;
  InvokeHandler handler;
  SetupStep setup;

  // Main thread only, without a lock, like the window's state above.
  WebKitWebContext* web_context = nullptr;
  GMainLoop* loop = nullptr;
  int exit_code = 0;
  bool exiting = false;
  std::map<std::string, std::shared_ptr<WindowState>, std::less<>> windows;

  // Any thread, under the mutex: the registry of windows by label (a copy of `windows` that
  // other threads may read) and the managed state.
  mutable std::mutex mutex;
  std::map<std::string, std::shared_ptr<WindowState>, std::less<>> windows_by_label;
  std::unordered_map<std::type_index, std::shared_ptr<void>> managed;
};

// Bridge (bridge.cpp).
void connect_bridge(AppState& app, const std::shared_ptr<WindowState>& window);
void send_event_to_page(WindowState& window, std::string_view event, const std::string& payload);
void handle_page_listener_reset(WindowState& window);
void add_page_listener(WindowState& window, std::string event, std::uint64_t id);
// Removes one listener of `event`: the one with that handler id, or any one without an id.
void remove_page_listener(WindowState& window, const std::string& event, std::optional<std::uint64_t> id);
bool has_page_listener(const WindowState& window, std::string_view event);

// App scheme (app_scheme.cpp).
void register_app_scheme(AppState& app);

// Windows (window.cpp).
// Wraps the reply channel of a call of the window's page, so that the call is answered (with
// an error) if the page's web process dies first.
std::unique_ptr<Responder::Channel> track_in_flight(WindowState& window,
                                                    std::unique_ptr<Responder::Channel> channel);
Result<Window> build_window_on_main(const std::shared_ptr<AppState>& app,
                                    WindowBuilder::Options options);
void close_all_windows(AppState& app);

}  // namespace platform::detail
