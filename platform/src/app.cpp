/*
 * Builds the application around GTK and one shared WebKit context, runs its event loop and ends
 * the process. Builder::build() fills an AppState that the App handles share; App::run() queues
 * the setup step, runs the loop and exits without returning to its caller. Events and exit
 * requests may come from other threads, so they are posted and touch the `windows` map only on the
 * main thread. Managed values and `windows_by_label` are read under the state's mutex instead.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "base/fatal.hpp"
#include "internal.hpp"
#include "platform/main_thread.hpp"

namespace platform {

using detail::AppState;

namespace {

// The web process extension that carries the command bridge sits next to the program, or in
// the program's library folder once installed.
std::optional<std::string> find_web_extension_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const auto dir = exe.parent_path();
  // For a program at /usr/bin/app these are /usr/bin/webext and /usr/lib/app/webext, tried in that
  // order, so a folder beside the program wins.
  const std::filesystem::path candidates[] = {
      dir / "webext",
      dir.parent_path() / "lib" / exe.filename() / "webext",
  };
  for (const auto& candidate : candidates) {
    if (std::filesystem::exists(candidate / "libloom-webext.so", ec)) return candidate.string();
  }
  return std::nullopt;
}

std::string join_page_api_scripts(const ApplicationContext& context) {
  std::string joined;
  if (!context.config.global_page_api) return joined;
  for (std::string_view script : context.page_api_scripts) {
    joined.append(script);
    // The line break keeps a script that ends in a // comment from swallowing the start of the
    // next one.
    joined.push_back('\n');
  }
  return joined;
}

void set_default_icon(const WindowIcon& icon) {
  // The pixels must be exactly four bytes each: a 32 by 32 icon needs 4096. An icon that does not
  // fit is skipped and the start goes on without it. Width 0 with no pixels would pass the size
  // test as 0 == 0, so the width is tested too.
  if (icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4 || icon.width <= 0) {
    return;
  }
  // The pixbuf borrows the pixels and gets no function to free them, so they must stay in place
  // while GTK holds the icon. build() therefore passes the icon of the context already moved into
  // AppState.
  const base::GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(
      icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4,
      nullptr, nullptr));
  gtk_window_set_default_icon(pixbuf.get());
}

// Runs once, as the first work run() queues, and G_SOURCE_REMOVE then drops the source. A failed
// setup step ends the whole process with code 1.
gboolean run_setup_cb(gpointer data) {
  auto* app = static_cast<std::shared_ptr<AppState>*>(data);
  App handle(*app);
  if ((*app)->setup) {
    auto outcome = (*app)->setup(handle);
    if (!outcome) base::fatal_exit("error while running the setup step: " + outcome.error(), 1);
  }
  return G_SOURCE_REMOVE;
}

void delete_app_cb(gpointer data) { delete static_cast<std::shared_ptr<AppState>*>(data); }

[[noreturn]] void end_process(int code) {
  // _exit() does not flush stdio buffers, so pending output would be lost without this.
  std::fflush(nullptr);
  // Worker and WebKit threads may still run; static destructors must not race them.
  _exit(code);
}

}  // namespace

// Leading slashes are dropped so that "index.html" and "/index.html" give the same address. An
// empty path gives the root. The path is appended as it stands, without percent-encoding.
std::string app_asset_address(std::string_view path) {
  std::string address(app_scheme);
  address += "://localhost/";
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  address += path;
  return address;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  m_handler = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupStep step) {
  m_setup = std::move(step);
  return *this;
}

// The calling thread becomes the main thread, so build() and run() belong on the same one. The
// handler and setup step are moved out of the builder, which must be given them again before
// another build.
Result<App> Builder::build(ApplicationContext context) {
  detail::mark_main_thread();
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");

  auto webext_dir = find_web_extension_dir();
  if (!webext_dir) return fail("the command bridge's web process extension was not found");

  auto app = std::make_shared<AppState>();
  app->context = std::move(context);
  app->handler = std::move(m_handler);
  app->setup = std::move(m_setup);

  const std::string& identifier = app->context.config.identifier;
  // Data and cache folders are named by the identifier, so changing it starts the application with
  // empty storage and no cookies.
  const base::GCharPtr data_dir(g_build_filename(g_get_user_data_dir(), identifier.c_str(), nullptr));
  const base::GCharPtr cache_dir(g_build_filename(g_get_user_cache_dir(), identifier.c_str(), nullptr));
  const base::GObjectPtr<WebKitWebsiteDataManager> data_manager(webkit_website_data_manager_new(
      "base-data-directory", data_dir.get(), "base-cache-directory", cache_dir.get(), nullptr));
  app->web_context = webkit_web_context_new_with_website_data_manager(data_manager.get());
  // Cookies outlive the process, so a signed-in page stays signed in across starts.
  const base::GCharPtr cookie_file(g_build_filename(data_dir.get(), "cookies.sqlite", nullptr));
  webkit_cookie_manager_set_persistent_storage(
      webkit_web_context_get_cookie_manager(app->web_context), cookie_file.get(),
      WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

  // The extension folder and its start data must be set before the context launches its first web
  // process, which reads them on starting.
  webkit_web_context_set_web_extensions_directory(app->web_context, webext_dir->c_str());
  const std::string api = join_page_api_scripts(app->context);
  // The extension receives a tuple holding one string, and must unpack that shape; the string is
  // empty when the global page API is off. The context takes over the floating variant, so it is
  // not freed here.
  webkit_web_context_set_web_extensions_initialization_user_data(
      app->web_context, g_variant_new("(s)", api.c_str()));
  detail::register_app_scheme(*app);
  set_default_icon(app->context.default_window_icon);
  return App(app);
}

void App::run() {
  m_state->loop = g_main_loop_new(nullptr, FALSE);
  // The heap copy of the pointer keeps AppState alive until the source goes, when delete_app_cb
  // frees it. Queuing the step makes it run inside the loop.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_setup_cb, new std::shared_ptr<AppState>(m_state),
                  delete_app_cb);
  g_main_loop_run(m_state->loop);
  detail::mark_loop_ended();
  end_process(m_state->exit_code);
}

bool App::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(m_state->mutex);
  // try_emplace() keeps the first value of a type; a second one is dropped and false is returned.
  return m_state->managed.try_emplace(type, std::move(value)).second;
}

std::shared_ptr<void> App::state_erased(std::type_index type) const {
  std::lock_guard lock(m_state->mutex);
  auto found = m_state->managed.find(type);
  // The caller gets shared ownership, so the value stays valid after the lock is released. The
  // lock covers the lookup only, not later use of the value.
  return found == m_state->managed.end() ? nullptr : found->second;
}

std::optional<Window> App::get_window(std::string_view label) const {
  std::lock_guard lock(m_state->mutex);
  auto found = m_state->windows_by_label.find(label);
  if (found == m_state->windows_by_label.end()) return std::nullopt;
  return Window(found->second);
}

std::vector<Window> App::windows() const {
  std::lock_guard lock(m_state->mutex);
  std::vector<Window> all;
  for (auto& [label, state] : m_state->windows_by_label) all.emplace_back(state);
  return all;
}

namespace {
std::string payload_text(const nlohmann::json& payload) {
  // Invalid UTF-8 is replaced with U+FFFD; the default handler would throw out of emit().
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

Result<> App::emit(std::string_view event, const nlohmann::json& payload) const {
  return emit_json_text(event, payload_text(payload));
}

Result<> App::emit_json_text(std::string_view event, std::string payload_json) const {
  auto app = m_state;
  return post([app, name = std::string(event), text = std::move(payload_json)] {
    // Loops over a copy, so a window opened or closed while sending cannot invalidate the
    // iteration.
    auto windows = app->windows;
    for (auto& [label, state] : windows) detail::send_event_to_page(*state, name, text);
  });
}

Result<> App::emit_to(std::string_view label, std::string_view event,
                      const nlohmann::json& payload) const {
  auto app = m_state;
  // The label is looked up when the closure runs, so a window gone by then is skipped silently.
  // Success means only that the event was queued.
  return post([app, target = std::string(label), name = std::string(event),
               text = payload_text(payload)] {
    auto found = app->windows.find(target);
    if (found != app->windows.end()) detail::send_event_to_page(*found->second, name, text);
  });
}

Result<> App::request_exit(int code) const {
  auto app = m_state;
  return post([app, code] {
    app->exiting = true;
    // Stored before the loop quits, because run() reads it as soon as the loop returns.
    app->exit_code = code;
    detail::close_all_windows(*app);
    if (app->loop) g_main_loop_quit(app->loop);
  });
}

// Ends the process from the calling thread at once: windows are not closed and queued work does
// not run.
void App::exit_now(int code) const {
  detail::mark_loop_ended();
  end_process(code);
}

const ApplicationContext& App::context() const { return m_state->context; }

App Invoke::app() const { return App(std::static_pointer_cast<AppState>(app_state)); }

}  // namespace platform
