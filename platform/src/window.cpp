/*
 * Builds GTK windows that each hold a WebKit view, and drives them through one shared WindowState
 * per window. Window's operations reach that state on the main thread through on_window or post,
 * while GTK signals arrive with a raw pointer to it and are passed on to the listeners. The app's
 * window map keeps the state alive until destroy_cb erases it, and the last window to go quits the
 * loop. When a web process dies, its open calls are answered with an error and its page is loaded
 * again, within a limit. Navigation waits while website data is being cleared.
 */
#include <gdk/gdk.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal.hpp"
#include "platform/main_thread.hpp"
#include "platform/native.hpp"

namespace platform {
namespace detail {
namespace {

constexpr const char* window_closed_error = "the window is closed";

void emit_window_event(WindowState& state, WindowEventKind kind) {
  // Listeners may add listeners; walk a copy.
  auto listeners = state.listeners;
  for (auto& listener : listeners) listener(WindowEvent{kind});
}

gboolean focus_in_cb(GtkWidget*, GdkEvent*, gpointer data) {
  emit_window_event(*static_cast<WindowState*>(data), WindowEventKind::Focused);
  // FALSE lets GTK's own focus handling run after this handler.
  return FALSE;
}

gboolean focus_out_cb(GtkWidget*, GdkEvent*, gpointer data) {
  emit_window_event(*static_cast<WindowState*>(data), WindowEventKind::Unfocused);
  return FALSE;
}

// Moves the window so that a window of this size sits in the middle of its monitor's work
// area. False when there is no monitor.
bool move_to_centre(WindowState& s, int width, int height) {
  // A window that is not realized yet has no GdkWindow, so the primary monitor stands in for it. A
  // display may name no primary monitor either, and then the first one is taken.
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(s.window));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(s.window));
  GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window)
                                   : gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return false;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  // On a work area that starts at x 1920 and is 1920 wide, an 800 wide window goes to 1920 + 560 =
  // 2480. A window larger than the area gets a negative offset and sticks out equally on both
  // sides.
  gtk_window_move(s.window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
  return true;
}

gboolean configure_cb(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  // The asked-for size has arrived: the window's own size is the one to go by from now on.
  // Sizes on the way there (the window manager leaving fullscreen or maximized, or restoring
  // the geometry from before) are not an answer to the resize.
  if (const auto pending = state->pending_size;
      pending && event->width == pending->width && event->height == pending->height) {
    // Cleared before the move, because moving brings another configure event, which would centre
    // the window again. `pending` is a copy, so its size can still be read afterwards.
    state->pending_size.reset();
    if (pending->centre_on_arrival && state->window) move_to_centre(*state, pending->width, pending->height);
  }
  // GTK sends configure events for moves as well, so a listener can get Resized while the size is
  // unchanged.
  emit_window_event(*state, WindowEventKind::Resized);
  return FALSE;
}

gboolean delete_cb(GtkWidget*, GdkEvent*, gpointer data) {
  emit_window_event(*static_cast<WindowState*>(data), WindowEventKind::CloseRequested);
  return FALSE;  // let GTK destroy the window
}

gboolean window_state_cb(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  // These flags follow what the window manager reports, not what was asked for, so they change
  // some time after maximize() or set_fullscreen() returns.
  state->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  state->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

void destroy_cb(GtkWidget*, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  // Window handles can outlive the widget. The null pointers are how on_window, posted functions
  // and the crash handler learn that it is gone, so they are set before any listener runs.
  state->window = nullptr;
  state->view = nullptr;
  emit_window_event(*state, WindowEventKind::Destroyed);
  // A listener that captured a Window holds the state that holds the listener; clearing the list
  // breaks that cycle.
  state->listeners.clear();
  auto app = state->app.lock();
  if (!app) return;
  auto keep = app->windows.find(state->label);
  std::shared_ptr<WindowState> self;
  if (keep != app->windows.end()) {
    self = keep->second;  // keeps `state` valid until this function returns
    app->windows.erase(keep);
  }
  {
    // The mutex guards windows_by_label. The `windows` map is edited without it, so it has to stay
    // on the main thread.
    std::lock_guard lock(app->mutex);
    app->windows_by_label.erase(state->label);
  }
  // The last window closing ends the application, as on any desktop.
  if (app->windows.empty() && app->loop && !app->exiting) {
    // Set before quitting, so that a web process dying during shutdown is not given a new page.
    app->exiting = true;
    app->exit_code = 0;
    g_main_loop_quit(app->loop);
  }
}

// Loads the address now, or keeps it for clear_done_cb while a clearing is running. There is room
// for one address: of two navigations during a clearing, just the second is loaded.
void load_address(WindowState& state, const std::string& address) {
  if (state.pending_clears > 0) {
    state.deferred_navigation = address;
    return;
  }
  webkit_web_view_load_uri(state.view, address.c_str());
}

}  // namespace

// ------------------------------------------------------------------ a page whose process died

// A page whose web process crashes again and again gets this many new loads in any minute;
// the next crash in that minute shows the placeholder page instead.
constexpr std::size_t max_reloads_per_minute = 3;
// In microseconds, the unit of g_get_monotonic_time: 60,000,000.
constexpr gint64 reload_window_us = 60 * G_USEC_PER_SEC;
constexpr const char* placeholder_page = "index.html";
constexpr const char* page_reloaded_error = "the page was reloaded";

class InFlightChannel;

// Owned by the window's state and held weakly by the channels, so a channel dropped after the
// window finds nothing to update.
struct PageRecovery {
  // Calls of the page not answered yet. Their channels may go away on another thread (when a
  // reply cannot be posted to the ended loop), hence the mutex.
  std::mutex mutex;
  // Pointers without ownership: a channel adds itself when it is constructed and has to be out of
  // the set before its memory goes.
  std::set<InFlightChannel*> in_flight;
  // Main thread: when the page was loaded again after a crash, oldest first.
  std::vector<gint64> reloads;
};

// Answers a call once: with its command's reply, or with the reload error when the page's
// process died first; whichever comes second is dropped.
class InFlightChannel final : public Responder::Channel {
 public:
  InFlightChannel(std::unique_ptr<Responder::Channel> inner,
                  const std::shared_ptr<PageRecovery>& recovery)
      : m_inner(std::move(inner)), m_recovery(recovery) {
    // Calls of a page can be registered as soon as they arrive, so a crash at any later point
    // finds them in the set.
    std::lock_guard lock(recovery->mutex);
    recovery->in_flight.insert(this);
  }
  ~InFlightChannel() override { forget(); }

  void send(bool ok, std::string json_text) override {
    // An empty m_inner marks a call that was already answered; a second reply ends here without a
    // word.
    if (!m_inner) return;
    forget();
    // Moved out before sending, so that a send coming back in during the reply finds the call
    // already answered. The inner channel is then released on return.
    std::unique_ptr<Responder::Channel> inner = std::move(m_inner);
    inner->send(ok, std::move(json_text));
  }

 private:
  void forget() {
    // With the recovery record gone there is no set left to leave.
    if (auto recovery = m_recovery.lock()) {
      std::lock_guard lock(recovery->mutex);
      recovery->in_flight.erase(this);
    }
  }

  std::unique_ptr<Responder::Channel> m_inner;
  std::weak_ptr<PageRecovery> m_recovery;
};

// Wraps a call's channel so that a crash of the page can answer it. The window's recovery record
// must exist by then, since the wrapper locks it at once.
std::unique_ptr<Responder::Channel> track_in_flight(WindowState& window,
                                                    std::unique_ptr<Responder::Channel> channel) {
  return std::make_unique<InFlightChannel>(std::move(channel), window.recovery);
}

namespace {

// Answers every call of the page still in flight; gives how many there were.
std::size_t answer_in_flight(PageRecovery& recovery) {
  std::set<InFlightChannel*> calls;
  {
    std::lock_guard lock(recovery.mutex);
    // The set is emptied under the lock but the replies go out after it is released: send() calls
    // forget(), which takes the same mutex and would deadlock here.
    calls.swap(recovery.in_flight);
  }
  // The channel expects JSON text, hence the quotes. The message has no character that would need
  // escaping.
  const std::string error = std::string("\"") + page_reloaded_error + "\"";
  for (InFlightChannel* call : calls) call->send(false, error);
  return calls.size();
}

// Handles the loss of a page's web process: drops what belonged to the dead document, answers its
// calls, then picks between loading the page again, showing the placeholder and leaving the window
// as it is.
void web_process_terminated_cb(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  // The shell ended it itself (a window closing, say): nothing to bring back.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  auto app = state->app.lock();
  if (!app || app->exiting || !state->window || !state->view) return;
  PageRecovery& recovery = *state->recovery;

  // The dead document's listeners and calls went with it.
  handle_page_listener_reset(*state);
  // Comes before the new load, so the set holds calls of the dead document and none of the next
  // one.
  const std::size_t answered = answer_in_flight(recovery);
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "went over its memory limit"
                                                                        : "crashed";

  const gint64 now = g_get_monotonic_time();
  // Forgets loads that are a minute old or more. With crashes at 0, 10 and 20 seconds the page is
  // loaded three times; a crash at 30 still counts three and gets the placeholder. At 61 seconds
  // the first has expired, two are left, and the page may load again.
  std::erase_if(recovery.reloads, [now](gint64 at) { return now - at >= reload_window_us; });
  const std::string placeholder = app_asset_address(placeholder_page);
  const char* uri = webkit_web_view_get_uri(view);
  // The address is not logged: it may carry a one-time sign-in ticket.
  if (recovery.reloads.size() < max_reloads_per_minute) {
    recovery.reloads.push_back(now);
    std::fprintf(stderr,
                 "the web process of window %s %s: loading its page again"
                 " (%zu %s in flight answered)\n",
                 state->label.c_str(), why, answered, answered == 1 ? "call" : "calls");
    // The string is copied from the view before the load starts. A view without an address gets
    // the placeholder.
    load_address(*state, uri && *uri ? std::string(uri) : placeholder);
  } else if (!uri || placeholder != uri) {
    std::fprintf(stderr,
                 "the web process of window %s %s: loaded again %zu times within a minute,"
                 " showing the placeholder page\n",
                 state->label.c_str(), why, recovery.reloads.size());
    // This load is not added to `reloads`. If the placeholder crashes too while the three entries
    // are recent, the last branch leaves it alone, which ends the cycle of crash and load.
    load_address(*state, placeholder);
  } else {
    std::fprintf(stderr,
                 "the web process of window %s %s: the placeholder page is not loaded again"
                 " within a minute\n",
                 state->label.c_str(), why);
  }
}

// Finishes one clearing. The heap-held shared_ptr passed as `data` kept the state alive meanwhile,
// even if the window was destroyed; it is taken over and freed here.
void clear_done_cb(GObject* manager, GAsyncResult* result, gpointer data) {
  auto* holder = static_cast<std::shared_ptr<WindowState>*>(data);
  std::shared_ptr<WindowState> state = std::move(*holder);
  delete holder;
  base::GErrorSlot error;
  if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(manager), result, error.out())) {
    g_printerr("clearing website data failed: %s\n", error.message("unknown error").c_str());
  }
  // The count goes down after a failure too, or a waiting navigation would never start. With two
  // clearings running, the first to finish takes it from 2 to 1 and loads nothing; the second
  // reaches 0 and loads the kept address.
  if (--state->pending_clears == 0 && state->deferred_navigation && state->view) {
    std::string address = std::move(*state->deferred_navigation);
    state->deferred_navigation.reset();
    webkit_web_view_load_uri(state->view, address.c_str());
  }
}

// Runs `fn` with the live window state on the main thread.
template <class F>
auto on_window(const std::shared_ptr<WindowState>& state, F&& fn)
    -> Result<typename std::invoke_result_t<F, WindowState&>::value_type> {
  using R = std::invoke_result_t<F, WindowState&>;
  // The lambda owns a share of the state, so the state outlives the trip to the main thread. The
  // window is checked there, because destroy_cb clears it on that same thread and it cannot vanish
  // between the check and the call.
  auto outcome = run_on_main([state, f = std::forward<F>(fn)]() mutable -> R {
    if (!state->window) return fail(window_closed_error);
    return f(*state);
  });
  // There are two results to unwrap: the outer one fails when the main thread could not run the
  // function, the inner one carries the function's own outcome.
  if (!outcome) return fail(outcome.error());
  return std::move(*outcome);
}

}  // namespace

Result<Window> build_window_on_main(const std::shared_ptr<AppState>& app,
                                    WindowBuilder::Options options) {
  assert_main_thread();
  // Checked before any widget is created, so a refused label leaves nothing to tear down.
  if (app->windows.contains(options.label)) {
    return fail("a window with the label `" + options.label + "` already exists");
  }

  const GObjectPtr<WebKitUserContentManager> content_manager(webkit_user_content_manager_new());
  if (!options.initialization_script.empty()) {
    // Runs in the top frame before the page's own scripts, and not in embedded frames. The manager
    // keeps its own reference, so the local one is dropped after adding.
    WebKitUserScript* script = webkit_user_script_new(
        options.initialization_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_manager.get(), script);
    webkit_user_script_unref(script);
  }
  // The new view has a floating reference, which gtk_container_add below turns into the window's
  // own. The state's pointers to the view and the window are borrowed, and destroy_cb clears them.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app->web_context,
                                            "user-content-manager", content_manager.get(), nullptr));

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(std::lround(options.inner.width)),
                              static_cast<int>(std::lround(options.inner.height)));
  if (options.min_inner) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(std::lround(options.min_inner->width));
    hints.min_height = static_cast<int>(std::lround(options.min_inner->height));
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(GTK_WINDOW(window), options.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), options.decorations);
  if (options.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  auto state = std::make_shared<WindowState>();
  state->label = options.label;
  state->app = app;
  state->window = GTK_WINDOW(window);
  state->view = view;
  // Kept next to the GTK hint because set_size must work out which size will really arrive.
  if (options.min_inner) {
    state->min_width = static_cast<int>(std::lround(options.min_inner->width));
    state->min_height = static_cast<int>(std::lround(options.min_inner->height));
  }

  // The handlers get a raw pointer that holds no share of the state. The entry in app->windows,
  // added below, is what keeps it valid until destroy_cb runs.
  g_signal_connect(window, "focus-in-event", G_CALLBACK(focus_in_cb), state.get());
  g_signal_connect(window, "focus-out-event", G_CALLBACK(focus_out_cb), state.get());
  g_signal_connect(window, "configure-event", G_CALLBACK(configure_cb), state.get());
  g_signal_connect(window, "delete-event", G_CALLBACK(delete_cb), state.get());
  g_signal_connect(window, "window-state-event", G_CALLBACK(window_state_cb), state.get());
  g_signal_connect(window, "destroy", G_CALLBACK(destroy_cb), state.get());
  // Has to be in place before the page loads: the crash handler and track_in_flight both use it
  // without a null check.
  state->recovery = std::make_shared<PageRecovery>();
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(web_process_terminated_cb), state.get());
  connect_bridge(*app, state);

  app->windows.emplace(state->label, state);
  {
    std::lock_guard lock(app->mutex);
    app->windows_by_label.emplace(state->label, state);
  }

  // External content must come with a url, which is dereferenced here; other content names a path
  // among the app's assets.
  const std::string address = options.content.kind == WindowContent::Kind::External
                                  ? options.content.url->href()
                                  : app_asset_address(options.content.path);
  webkit_web_view_load_uri(view, address.c_str());

  // Asked for before showing, so that the window can appear maximized straight away. A window
  // built hidden leaves its view unshown too, and show() later reveals both.
  if (options.maximized) gtk_window_maximize(GTK_WINDOW(window));
  if (options.visible) gtk_widget_show_all(window);
  return Window(state);
}

void close_all_windows(AppState& app) {
  auto windows = app.windows;  // destroying edits the map
  for (auto& [label, state] : windows) {
    // Destroying one window runs listeners that may destroy another. The copied map still holds
    // that state, but its window is null by then.
    if (state->window) gtk_widget_destroy(GTK_WIDGET(state->window));
  }
}

}  // namespace detail

using detail::WindowState;

// Read on the calling thread without a hop: the label is set before the Window is handed out, and
// it can still be read after the window is destroyed.
const std::string& Window::label() const { return m_state->label; }

Result<Url> Window::url() const {
  return detail::on_window(m_state, [](WindowState& s) -> Result<Url> {
    const char* uri = webkit_web_view_get_uri(s.view);
    if (!uri) return fail("the webview has no address");
    auto parsed = Url::parse(uri);
    if (!parsed) return fail("the webview's address does not parse");
    return *parsed;
  });
}

Result<std::string> Window::title() const {
  return detail::on_window(m_state, [](WindowState& s) -> Result<std::string> {
    const char* title = gtk_window_get_title(s.window);
    return std::string(title ? title : "");
  });
}

// Success means that the load was started, or kept until a clearing ends, and not that the page
// arrived. The address is copied into the lambda as text.
Result<> Window::navigate(const Url& address) {
  return detail::on_window(m_state, [href = address.href()](WindowState& s) -> Result<> {
    detail::load_address(s, href);
    return {};
  });
}

Result<> Window::clear_all_browsing_data() {
  auto self = m_state;
  return detail::on_window(m_state, [self](WindowState& s) -> Result<> {
    WebKitWebsiteDataManager* manager =
        webkit_web_context_get_website_data_manager(webkit_web_view_get_context(s.view));
    // Raised before the clearing starts, so any navigation from here on is held back until
    // clear_done_cb lowers it.
    ++s.pending_clears;
    // The 0 is the time span and means data of any age. Success here means that the clearing has
    // begun; a later failure is just printed by clear_done_cb.
    webkit_website_data_manager_clear(manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
                                      detail::clear_done_cb,
                                      new std::shared_ptr<WindowState>(self));
    return {};
  });
}

// Defines a method that runs `body` on the live window and returns success. The body may hold
// several statements, but a comma outside parentheses would be read as another macro argument. [=]
// copies parameters such as `on` into the lambda.
#define PLATFORM_WINDOW_OP(name, body)                                                 \
  Result<> Window::name {                                                              \
    return detail::on_window(m_state, [=](WindowState& s) -> Result<> { body; return {}; }); \
  }

// show_all also reveals the web view inside, which a window built hidden has not shown yet.
PLATFORM_WINDOW_OP(show(), gtk_widget_show_all(GTK_WIDGET(s.window)))
PLATFORM_WINDOW_OP(hide(), gtk_widget_hide(GTK_WIDGET(s.window)))
PLATFORM_WINDOW_OP(set_focus(), gtk_window_present_with_time(s.window, GDK_CURRENT_TIME))
PLATFORM_WINDOW_OP(set_decorations(bool on), gtk_window_set_decorated(s.window, on))
// A resize still on its way is overtaken: no centring waits for its size any more.
PLATFORM_WINDOW_OP(maximize(), s.pending_size.reset(); gtk_window_maximize(s.window))
PLATFORM_WINDOW_OP(unmaximize(), gtk_window_unmaximize(s.window))
PLATFORM_WINDOW_OP(set_fullscreen(bool on),
                   if (on) s.pending_size.reset();
                   on ? gtk_window_fullscreen(s.window) : gtk_window_unfullscreen(s.window))
#undef PLATFORM_WINDOW_OP

Result<> Window::set_size(LogicalSize size) {
  return detail::on_window(m_state, [size](WindowState& s) -> Result<> {
    const int width = static_cast<int>(std::lround(size.width));
    const int height = static_cast<int>(std::lround(size.height));
    int now_width = 0, now_height = 0;
    // Measured before the resize is asked for, so the comparison below is with the size the window
    // had.
    gtk_window_get_size(s.window, &now_width, &now_height);
    gtk_window_resize(s.window, width, height);
    // GTK holds the window to its minimum size, so that is the size that will arrive. A size
    // the window has already brings no configure event, so nothing is left waiting for one.
    const int will_width = std::max(width, s.min_width), will_height = std::max(height, s.min_height);
    // With a minimum of 400 by 300, asking for 200 by 500 waits for 400 by 500. A maximized or
    // fullscreen window keeps waiting even when the sizes match, since its normal size is still to
    // be restored.
    if (!s.fullscreen && !s.maximized && now_width == will_width && now_height == will_height) {
      s.pending_size.reset();
    } else {
      // Replaces an earlier request, so configure_cb waits for the newest size alone.
      s.pending_size = WindowState::PendingSize{will_width, will_height};
    }
    return {};
  });
}

// Queued, so it returns before the window closes, and a window already gone by then counts as
// success. gtk_window_close goes through the delete event, so listeners get CloseRequested before
// Destroyed, whereas close_all_windows destroys directly and skips the first.
Result<> Window::close() {
  auto state = m_state;
  return post([state] {
    if (state->window) gtk_window_close(state->window);
  });
}

// Centres by the size the window is about to have. After set_size to 800 by 600, the position is
// worked out for 800 by 600 even if the window still measures something else.
Result<> Window::center() {
  return detail::on_window(m_state, [](WindowState& s) -> Result<> {
    int width = 0, height = 0;
    if (s.pending_size) {
      // Centred again when the size arrives: until then the window manager may still move
      // the window, restoring the geometry it had before fullscreen or maximized.
      width = s.pending_size->width;
      height = s.pending_size->height;
      s.pending_size->centre_on_arrival = true;
    } else {
      gtk_window_get_size(s.window, &width, &height);
    }
    if (!detail::move_to_centre(s, width, height)) return fail("no monitor to center the window on");
    return {};
  });
}

Result<Window::Snapshot> Window::snapshot() const {
  return detail::on_window(m_state, [](WindowState& s) -> Result<Snapshot> {
    Snapshot snap{};
    GtkWidget* widget = GTK_WIDGET(s.window);
    // Null until the window is realized; the state bits and the frame geometry below depend on it.
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    snap.visible = gtk_widget_get_visible(widget);
    snap.focused = gtk_window_is_active(s.window);
    snap.maximized = gtk_window_is_maximized(s.window);
    // GTK 3 has no call that tells this, so it comes from the flag kept by window_state_cb.
    snap.fullscreen = s.fullscreen;
    snap.minimized = gdk_window && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED);
    snap.decorated = gtk_window_get_decorated(s.window);
    snap.resizable = gtk_window_get_resizable(s.window);
    gtk_window_get_size(s.window, &snap.width, &snap.height);
    gtk_window_get_position(s.window, &snap.outer_x, &snap.outer_y);
    // Starting values for a window without a GdkWindow: the inner and outer geometry are taken as
    // equal.
    snap.x = snap.outer_x;
    snap.y = snap.outer_y;
    snap.outer_width = snap.width;
    snap.outer_height = snap.height;
    if (gdk_window) {
      GdkRectangle frame;
      // The frame includes the window manager's decorations, while the origin is where the content
      // begins. With a 30 pixel title bar and the frame at y 100, outer_y is 100 and y is 130.
      gdk_window_get_frame_extents(gdk_window, &frame);
      int origin_x = 0, origin_y = 0;
      gdk_window_get_origin(gdk_window, &origin_x, &origin_y);
      snap.outer_x = frame.x;
      snap.outer_y = frame.y;
      snap.x = origin_x;
      snap.y = origin_y;
      snap.outer_width = frame.width;
      snap.outer_height = frame.height;
    }
    snap.scale_factor = gtk_widget_get_scale_factor(widget);
    return snap;
  });
}

// Listeners run on the main thread in the order they were added, until destroy_cb clears them. On
// a destroyed window this fails and the listener is dropped.
Result<> Window::on_event(std::function<void(const WindowEvent&)> listener) {
  return detail::on_window(m_state, [l = std::move(listener)](WindowState& s) mutable -> Result<> {
    s.listeners.push_back(std::move(l));
    return {};
  });
}

// Success means that the function was queued. If the window is destroyed before its turn, the
// function is dropped without being called and nobody is told.
Result<> post_with_webview(const Window& window, std::function<void(WebKitWebView*)> fn) {
  auto state = window.state();
  return post([state, f = std::move(fn)] {
    if (state->view) f(state->view);
  });
}

// The builder just collects options; no widget exists until build() reaches the main thread.
WindowBuilder::WindowBuilder(const App& app, std::string label, WindowContent content)
    : m_app(app.state_ptr()) {
  m_options.label = std::move(label);
  m_options.content = std::move(content);
}

WindowBuilder& WindowBuilder::title(std::string text) {
  m_options.title = std::move(text);
  return *this;
}
WindowBuilder& WindowBuilder::inner_size(double width, double height) {
  m_options.inner = {width, height};
  return *this;
}
// Without this call min_inner stays unset, no size hint is given to GTK, and set_size has no
// minimum from here to reckon with.
WindowBuilder& WindowBuilder::min_inner_size(double width, double height) {
  m_options.min_inner = LogicalSize{width, height};
  return *this;
}
WindowBuilder& WindowBuilder::maximized(bool on) {
  m_options.maximized = on;
  return *this;
}
WindowBuilder& WindowBuilder::visible(bool on) {
  m_options.visible = on;
  return *this;
}
WindowBuilder& WindowBuilder::resizable(bool on) {
  m_options.resizable = on;
  return *this;
}
WindowBuilder& WindowBuilder::decorations(bool on) {
  m_options.decorations = on;
  return *this;
}
WindowBuilder& WindowBuilder::centered(bool on) {
  m_options.centered = on;
  return *this;
}
WindowBuilder& WindowBuilder::initialization_script(std::string script) {
  m_options.initialization_script = std::move(script);
  return *this;
}

Result<Window> WindowBuilder::build() {
  // The cast is not checked at run time; it relies on App::state_ptr having handed over an
  // AppState.
  auto app = std::static_pointer_cast<detail::AppState>(m_app);
  // The options are copied, so the builder keeps its own and can be used again, though a second
  // build with the same label fails while the first window is open.
  auto outcome = run_on_main(
      [app, options = m_options]() { return detail::build_window_on_main(app, options); });
  // As in on_window, the outer failure means the main thread was not reached; a refused label
  // comes back in the inner result.
  if (!outcome) return fail(outcome.error());
  return std::move(*outcome);
}

}  // namespace platform
