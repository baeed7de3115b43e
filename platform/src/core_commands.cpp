// The platform's own command families ("plugin:<family>|<command>"). Each answers the calling
// window unless its arguments name another by `label`. The families that have no meaning on
// GTK here (images, menus, trays, mobile identifiers) answer a clear error.
#include "core_commands.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <functional>
#include <system_error>
#include <string_view>
#include <unordered_map>

#include "platform/main_thread.hpp"
#include "platform/version.hpp"

namespace platform::detail {
namespace {

// A coordinate from the page, as GDK takes it: casting a double outside int's range (or NaN)
// is undefined, so it is clamped first.
int page_coordinate(double value) {
  // Tested apart from the range, because clamp compares with < and would hand NaN back unchanged.
  if (std::isnan(value)) return 0;
  // Both limits of int are exact as doubles, so the clamped value always fits: 1e12 becomes
  // 2147483647.
  constexpr double low = std::numeric_limits<int>::min(), high = std::numeric_limits<int>::max();
  return static_cast<int>(std::clamp(value, low, high));
}

using json = nlohmann::json;
using CoreResult = Result<json>;
namespace fs = std::filesystem;

CoreResult not_offered(const Invoke& call) {
  return fail("the command " + call.command + " is not offered by this platform");
}

// The window a window or webview command is about: `label` when given, else the caller.
Result<std::shared_ptr<WindowState>> target_window(AppState& app, const Invoke& call) {
  // A failure to read `label` is passed on and does not fall back to the caller, so a bad argument
  // cannot act on the wrong window.
  auto label = args::optional_text(call, "label");
  if (!label) return fail(label.error());
  // value_or returns a new string; binding it to a const reference keeps it alive until the end of
  // the function.
  const std::string& wanted = label->value_or(call.window.label());
  auto found = app.windows.find(wanted);
  if (found == app.windows.end()) return fail("there is no window labelled `" + wanted + "`");
  return found->second;
}

json position(int x, int y) { return {{"x", x}, {"y", y}}; }
json size(int width, int height) { return {{"width", width}, {"height", height}}; }

// GDK gives the geometry in application pixels, so each number is multiplied by the scale factor
// to get device pixels: a monitor of 1920 by 1080 at scale 2 is reported as 3840 by 2160. No
// monitor becomes JSON null, which lets callers pass on GDK's null results untested.
json monitor_json(GdkMonitor* monitor) {
  if (!monitor) return nullptr;
  GdkRectangle geometry;
  gdk_monitor_get_geometry(monitor, &geometry);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  return {{"name", model ? json(model) : json(nullptr)},
          {"position", position(geometry.x * scale, geometry.y * scale)},
          {"size", size(geometry.width * scale, geometry.height * scale)},
          {"scaleFactor", scale}};
}

GdkDisplay* display() { return gdk_display_get_default(); }

// ---- window ------------------------------------------------------------------------------

using WindowQuery = std::function<CoreResult(WindowState&, const Window::Snapshot&)>;

// Finds the window, takes one snapshot of it and runs the query on both. Every snapshot value in
// an answer therefore comes from the same moment. The shared pointer in `target` keeps the
// window's state alive while the query runs.
CoreResult window_query(AppState& app, const Invoke& call, const WindowQuery& query) {
  auto target = target_window(app, call);
  if (!target) return fail(target.error());
  auto snap = Window(*target).snapshot();
  if (!snap) return fail(snap.error());
  return query(**target, *snap);
}

// Built on the first call and kept for the life of the program. The keys are views of string
// literals, so they stay valid. The queries touch GTK widgets directly and so must run on the main
// thread.
const std::unordered_map<std::string_view, WindowQuery>& window_queries() {
  static const std::unordered_map<std::string_view, WindowQuery> queries = {
      {"scale_factor", [](WindowState&, const Window::Snapshot& s) -> CoreResult { return s.scale_factor; }},
      {"inner_position", [](WindowState&, const Window::Snapshot& s) -> CoreResult {
         // Positions and sizes go to the page multiplied by the scale factor, so x = 10 at scale 2
         // is sent as 20. The cast cuts a fraction towards zero and does not round.
         return position(static_cast<int>(s.x * s.scale_factor), static_cast<int>(s.y * s.scale_factor)); }},
      {"outer_position", [](WindowState&, const Window::Snapshot& s) -> CoreResult {
         return position(static_cast<int>(s.outer_x * s.scale_factor), static_cast<int>(s.outer_y * s.scale_factor)); }},
      {"inner_size", [](WindowState&, const Window::Snapshot& s) -> CoreResult {
         return size(static_cast<int>(s.width * s.scale_factor), static_cast<int>(s.height * s.scale_factor)); }},
      {"outer_size", [](WindowState&, const Window::Snapshot& s) -> CoreResult {
         return size(static_cast<int>(s.outer_width * s.scale_factor), static_cast<int>(s.outer_height * s.scale_factor)); }},
      {"is_fullscreen", [](WindowState&, const Window::Snapshot& s) -> CoreResult { return s.fullscreen; }},
      {"is_minimized", [](WindowState&, const Window::Snapshot& s) -> CoreResult { return s.minimized; }},
      {"is_maximized", [](WindowState&, const Window::Snapshot& s) -> CoreResult { return s.maximized; }},
      {"is_focused", [](WindowState&, const Window::Snapshot& s) -> CoreResult { return s.focused; }},
      {"is_decorated", [](WindowState&, const Window::Snapshot& s) -> CoreResult { return s.decorated; }},
      {"is_resizable", [](WindowState&, const Window::Snapshot& s) -> CoreResult { return s.resizable; }},
      {"is_maximizable", [](WindowState&, const Window::Snapshot& s) -> CoreResult { return s.resizable; }},
      {"is_minimizable", [](WindowState&, const Window::Snapshot&) -> CoreResult { return true; }},
      {"is_closable", [](WindowState&, const Window::Snapshot&) -> CoreResult { return true; }},
      {"is_visible", [](WindowState&, const Window::Snapshot& s) -> CoreResult { return s.visible; }},
      {"is_enabled", [](WindowState& w, const Window::Snapshot&) -> CoreResult {
         // A gboolean is an int, and without the cast the JSON would hold 1 or 0 where the page is
         // to get true or false.
         return static_cast<bool>(gtk_widget_get_sensitive(GTK_WIDGET(w.window))); }},
      {"is_always_on_top", [](WindowState& w, const Window::Snapshot&) -> CoreResult {
         // A widget has no GdkWindow until it is realized; such a window counts as not on top.
         GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
         return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ABOVE) != 0; }},
      {"title", [](WindowState& w, const Window::Snapshot&) -> CoreResult {
         const char* title = gtk_window_get_title(w.window);
         return std::string(title ? title : ""); }},
      {"current_monitor", [](WindowState& w, const Window::Snapshot&) -> CoreResult {
         GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
         return monitor_json(gdk ? gdk_display_get_monitor_at_window(display(), gdk) : nullptr); }},
      {"theme", [](WindowState& w, const Window::Snapshot&) -> CoreResult {
         gboolean dark = FALSE;
         // This is the application's preference for dark, in a settings object shared by all
         // widgets of a screen, not a property of this window. With the preference off the answer
         // is "light", even under a GTK theme that is dark in itself.
         g_object_get(gtk_widget_get_settings(GTK_WIDGET(w.window)),
                      "gtk-application-prefer-dark-theme", &dark, nullptr);
         return dark ? "dark" : "light"; }},
      {"internal_toggle_maximize", [](WindowState& w, const Window::Snapshot& s) -> CoreResult {
         // A window of fixed size is left alone, in line with is_maximizable. The answer is null
         // in both cases, so the page does not learn whether anything was toggled.
         if (!gtk_window_get_resizable(w.window)) return nullptr;
         // The snapshot decides the direction. GTK only asks the window manager for the change, so
         // the reply may reach the page before the window has its new state.
         s.maximized ? gtk_window_unmaximize(w.window) : gtk_window_maximize(w.window);
         return nullptr; }},
  };
  return queries;
}

// Commands about the whole display or all windows are answered first, without looking at `label`.
// The rest are looked up in the query table before the target window is, so an unknown command is
// reported as not offered even when its label names no window.
CoreResult window_command(AppState& app, const Invoke& call, std::string_view command) {
  if (command == "get_all_windows") {
    json labels = json::array();
    for (auto& [label, state] : app.windows) labels.push_back(label);
    return labels;
  }
  if (command == "primary_monitor") return monitor_json(gdk_display_get_primary_monitor(display()));
  if (command == "available_monitors") {
    json all = json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display()); ++i) {
      all.push_back(monitor_json(gdk_display_get_monitor(display(), i)));
    }
    return all;
  }
  if (command == "monitor_from_point") {
    auto x = args::optional_f64(call, "x");
    auto y = args::optional_f64(call, "y");
    if (!x) return fail(x.error());
    if (!y) return fail(y.error());
    // A missing coordinate counts as 0. GDK picks a nearby monitor for a point that lies on none
    // of them.
    return monitor_json(gdk_display_get_monitor_at_point(display(), page_coordinate(x->value_or(0)),
                                                         page_coordinate(y->value_or(0))));
  }
  if (command == "cursor_position") {
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display()));
    int x = 0, y = 0;
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    return position(x, y);
  }
  if (auto query = window_queries().find(command); query != window_queries().end()) {
    return window_query(app, call, query->second);
  }
  return not_offered(call);  // activity_name and scene_identifier belong to mobile systems
}

// ---- webview -----------------------------------------------------------------------------

CoreResult webview_command(AppState& app, const Invoke& call, std::string_view command) {
  if (command == "get_all_webviews") {
    json all = json::array();
    for (auto& [label, state] : app.windows) all.push_back({{"label", label}, {"windowLabel", label}});
    return all;
  }
  if (command == "webview_position") return position(0, 0);  // the webview fills its window
  if (command == "webview_size") {
    // The call is passed along unchanged, so its `label` still chooses the window. at() throws for
    // a missing key, so "inner_size" must stay in the table.
    return window_query(app, call, window_queries().at("inner_size"));
  }
  if (command == "internal_toggle_devtools") {
    return fail("the developer tools are not enabled in this build");
  }
  return not_offered(call);
}

// ---- app ---------------------------------------------------------------------------------

CoreResult app_command(AppState& app, const Invoke& call, std::string_view command) {
  const auto& context = app.context;
  if (command == "version") return context.package.version.to_string();
  if (command == "name") return context.package.name;
  if (command == "loom_version") return std::string(platform::version);
  if (command == "identifier") return context.config.identifier;
  if (command == "supports_multiple_windows") return true;
  if (command == "bundle_type") return nullptr;  // unknown: the running program cannot tell
  return not_offered(call);  // app listeners, themes, dock and data stores
}

// ---- path --------------------------------------------------------------------------------

Result<std::string> base_directory(std::string_view name) {
  // Holds functions, not ready texts, so that only the directory asked for is looked up. GLib
  // returns null for a special folder that is not configured, and a std::string must not be built
  // from null, so those entries turn it into an empty text.
  static const std::unordered_map<std::string_view, std::function<std::string()>> dirs = {
      {"home", [] { return std::string(g_get_home_dir()); }},
      {"cache", [] { return std::string(g_get_user_cache_dir()); }},
      {"config", [] { return std::string(g_get_user_config_dir()); }},
      {"data", [] { return std::string(g_get_user_data_dir()); }},
      {"localData", [] { return std::string(g_get_user_data_dir()); }},
      {"runtime", [] { return std::string(g_get_user_runtime_dir()); }},
      {"temp", [] { return std::string(g_get_tmp_dir()); }},
      {"desktop", [] { const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP); return std::string(d ? d : ""); }},
      {"document", [] { const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS); return std::string(d ? d : ""); }},
      {"download", [] { const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); return std::string(d ? d : ""); }},
      {"audio", [] { const char* d = g_get_user_special_dir(G_USER_DIRECTORY_MUSIC); return std::string(d ? d : ""); }},
      {"picture", [] { const char* d = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES); return std::string(d ? d : ""); }},
      {"video", [] { const char* d = g_get_user_special_dir(G_USER_DIRECTORY_VIDEOS); return std::string(d ? d : ""); }},
  };
  auto found = dirs.find(name);
  if (found == dirs.end()) return fail("unknown base directory `" + std::string(name) + "`");
  std::string dir = found->second();
  // An empty text would otherwise pass as a base, and a path joined to it would become relative to
  // the current folder.
  if (dir.empty()) return fail("the base directory `" + std::string(name) + "` is not set");
  return dir;
}

// Takes the list whole or not at all: one item that is not a text refuses the call. An empty list
// is accepted; "join" then gives an empty text and "resolve" the current folder.
Result<std::vector<std::string>> path_list(const Invoke& call) {
  auto value = args::value(call, "paths");
  if (!value) return fail(value.error());
  if (!value->is_array()) return fail(args::error(call.command, "paths", "expected a list of texts"));
  std::vector<std::string> paths;
  for (const auto& item : *value) {
    if (!item.is_string()) return fail(args::error(call.command, "paths", "expected a list of texts"));
    paths.push_back(item.get<std::string>());
  }
  return paths;
}

CoreResult path_command(AppState& app, const Invoke& call, std::string_view command) {
  if (command == "resolve_directory") {
    auto directory = args::text(call, "directory");
    if (!directory) return fail(directory.error());
    auto sub = args::optional_text(call, "path");
    if (!sub) return fail(sub.error());
    std::string base;
    // The app names are unknown to base_directory, so they are mapped to a user directory here and
    // the identifier is added: "appConfig" with config directory /home/u/.config and identifier
    // "demo" gives /home/u/.config/demo. "appData" and "appLocalData" share one folder.
    if (*directory == "appData" || *directory == "appConfig" || *directory == "appCache" ||
        *directory == "appLocalData") {
      auto root = base_directory(*directory == "appCache" ? "cache" : *directory == "appConfig" ? "config" : "data");
      if (!root) return fail(root.error());
      base = (fs::path(*root) / app.context.config.identifier).string();
    } else {
      auto root = base_directory(*directory);
      if (!root) return fail(root.error());
      base = *root;
    }
    // The path is joined and then tidied as text only, without reading the disk: /a/b with "../c"
    // gives /a/c. An absolute path replaces the base. Without a path the base is returned as it
    // is.
    return (*sub ? (fs::path(base) / **sub).lexically_normal() : fs::path(base)).string();
  }
  if (command == "resolve" || command == "join") {
    auto paths = path_list(call);
    if (!paths) return fail(paths.error());
    fs::path joined;
    if (command == "resolve") {
      std::error_code ec;  // the throwing form would end the program if the folder is gone
      joined = fs::current_path(ec);
      if (ec) return fail("the current folder cannot be read: " + ec.message());
    }
    // An absolute part drops everything gathered before it: "a", "/b", "c" gives /b/c.
    for (const auto& part : *paths) joined /= part;
    return joined.lexically_normal().string();
  }
  // All commands from here on work on one path, so a failure to read it is answered before the
  // command name is looked at.
  auto text = args::text(call, "path");
  if (!text) return fail(text.error());
  const fs::path path(*text);
  if (command == "normalize") return path.lexically_normal().string();
  // std::filesystem takes a trailing slash as an empty last part: /a/b/ has the dirname /a/b and
  // an empty basename, while /a/b has /a and b.
  if (command == "dirname") return path.parent_path().string();
  if (command == "basename") return path.filename().string();
  if (command == "extname") {
    auto ext = path.extension().string();
    // The extension comes with its dot, which is cut off: "x.tar.gz" gives "gz". The test for
    // empty is needed because substr(1) throws on an empty text.
    return ext.empty() ? std::string() : ext.substr(1);
  }
  if (command == "is_absolute") return path.is_absolute();
  return not_offered(call);
}

// ---- events ------------------------------------------------------------------------------

CoreResult event_command(AppState& app, const Invoke& call, std::string_view command) {
  auto event = args::text(call, "event");
  if (!event) return fail(event.error());
  if (command == "listen" || command == "unlisten") {
    // The two commands name the id differently. "listen" cannot do without it; "unlisten" can, and
    // then removes one listener of that event name.
    auto id = args::optional_u64(call, command == "listen" ? "handler" : "eventId");
    if (!id) return fail(id.error());
    // Listeners belong to the calling page, so its own window is used here and a `label` argument
    // has no effect.
    auto found = app.windows.find(call.window.label());
    if (found == app.windows.end()) return fail("the window is closed");
    if (command == "listen") {
      if (!*id) return fail(args::error(call.command, "handler", "missing required key handler"));
      add_page_listener(*found->second, *event, **id);
      // The page's own handler id serves as the event id, so the same number given to "unlisten"
      // as `eventId` finds this listener again.
      return **id;
    }
    // Removing a listener that is not there changes nothing and is still answered with null.
    remove_page_listener(*found->second, *event, *id);
    return nullptr;
  }
  auto payload = args::value(call, "payload");
  if (!payload) return fail(payload.error());
  // App is built from a shared pointer, which the reference `app` cannot supply, so it is taken
  // from the window's weak pointer.
  App handle(call.window.state()->app.lock());
  Result<> sent;
  if (command == "emit") {
    sent = handle.emit(*event, *payload);
  } else if (command == "emit_to") {
    auto target = args::text(call, "target");
    if (!target) return fail(target.error());
    sent = handle.emit_to(*target, *event, *payload);
  } else {
    return not_offered(call);
  }
  if (!sent) return fail(sent.error());
  return nullptr;
}

CoreResult resources_command(const Invoke& call, std::string_view command) {
  if (command != "close") return not_offered(call);
  auto rid = args::optional_u64(call, "rid");
  if (!rid) return fail(rid.error());
  return fail("there is no resource with that id");  // this platform hands out none
}

}  // namespace

void run_core_command(AppState& app, Invoke call) {
  // "plugin:<family>|<command>"
  std::string_view name(call.command);
  // The name must begin with "plugin:", since remove_prefix has no check of its own; handle_invoke
  // tests this before it calls. The views below point into call.command, so `call` must not be
  // moved from while they are in use.
  name.remove_prefix(std::string_view("plugin:").size());
  const auto bar = name.find('|');
  // "plugin:window|title" splits into "window" and "title". Without a bar, find gives npos and
  // substr takes the whole rest as the family, with an empty command.
  const std::string_view family = name.substr(0, bar);
  const std::string_view command = bar == std::string_view::npos ? "" : name.substr(bar + 1);

  // Only a starting value: each branch below replaces it.
  CoreResult result = fail("");
  if (family == "event") {
    result = event_command(app, call, command);
  } else if (family == "window") {
    result = window_command(app, call, command);
  } else if (family == "webview") {
    result = webview_command(app, call, command);
  } else if (family == "app") {
    result = app_command(app, call, command);
  } else if (family == "path") {
    result = path_command(app, call, command);
  } else if (family == "resources") {
    result = resources_command(call, command);
  } else {
    result = not_offered(call);  // image, menu, tray
  }
  // The one place where a core command is answered. The family functions just return their result
  // and must not use the responder themselves, or the call would be answered twice.
  call.responder.reply(result);
}

}  // namespace platform::detail
