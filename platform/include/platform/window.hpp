// Windows with one webview each. A `Window` is a cheap handle that any thread may hold: every
// operation is carried out on the main thread, inline there and posted from elsewhere.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/result.hpp"
#include "platform/url.hpp"

namespace platform {

class App;
namespace detail {
struct WindowState;
}

struct LogicalSize {
  double width = 0;
  double height = 0;
};

// What a window shows: an external address, or a path of the packed front-end files.
struct WindowContent {
  enum class Kind { External, AppAsset };
  Kind kind = Kind::AppAsset;
  std::optional<Url> url;  // External
  std::string path;        // AppAsset, such as "index.html"

  static WindowContent external(Url address) { return {Kind::External, std::move(address), {}}; }
  static WindowContent app_asset(std::string asset_path) {
    return {Kind::AppAsset, std::nullopt, std::move(asset_path)};
  }
};

enum class WindowEventKind { Focused, Unfocused, Resized, Moved, CloseRequested, Destroyed };

struct WindowEvent {
  WindowEventKind kind;
};

class Window {
 public:
  explicit Window(std::shared_ptr<detail::WindowState> state) : m_state(std::move(state)) {}

  const std::string& label() const;

  // The webview's current address. Fails when the window is gone.
  Result<Url> url() const;
  Result<std::string> title() const;
  Result<> navigate(const Url& address);
  // Clears every kind of website data of the webview's context. Navigations requested after
  // this wait until the data is gone, so a page never loads with what was to be cleared.
  Result<> clear_all_browsing_data();

  Result<> show();
  Result<> hide();
  Result<> set_focus();
  Result<> close();  // a request: the window closes once the main thread gets to it
  Result<> set_decorations(bool on);
  Result<> maximize();
  Result<> unmaximize();
  Result<> set_fullscreen(bool on);
  Result<> set_size(LogicalSize size);  // logical inner size
  Result<> center();

  struct Snapshot {
    bool visible, focused, maximized, minimized, fullscreen, decorated, resizable;
    int x, y, outer_x, outer_y;
    int width, height, outer_width, outer_height;  // logical pixels
    double scale_factor;
  };
  Result<Snapshot> snapshot() const;

  // Runs `listener` on the main thread for every event of this window.
  Result<> on_event(std::function<void(const WindowEvent&)> listener);

  const std::shared_ptr<detail::WindowState>& state() const { return m_state; }

 private:
  std::shared_ptr<detail::WindowState> m_state;
};

class WindowBuilder {
 public:
  WindowBuilder(const App& app, std::string label, WindowContent content);

  WindowBuilder& title(std::string text);
  WindowBuilder& inner_size(double width, double height);
  WindowBuilder& min_inner_size(double width, double height);
  WindowBuilder& maximized(bool on);
  WindowBuilder& visible(bool on);
  WindowBuilder& resizable(bool on);
  WindowBuilder& decorations(bool on);
  WindowBuilder& centered(bool on);
  // Runs before any script of the page, on every document of the main frame, never in frames.
  WindowBuilder& initialization_script(std::string script);

  // Builds the window on the main thread; callable from any thread.
  Result<Window> build();

  struct Options {
    std::string label;
    WindowContent content;
    std::string title;
    LogicalSize inner{800, 600};
    std::optional<LogicalSize> min_inner;
    bool maximized = false;
    bool visible = true;
    bool resizable = true;
    bool decorations = true;
    bool centered = false;
    std::string initialization_script;
  };

 private:
  std::shared_ptr<void> m_app;  // keeps the application alive while building
  Options m_options;
};

}  // namespace platform
