#include "window_commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <edition/edition_settings.hpp>
#include <platform/app.hpp>

#include "quote.hpp"
#include "setup.hpp"
#include "spawn.hpp"

namespace shell {
namespace {

double limited(std::optional<double> value, double fallback, double low, double high) {
  // The lower bound first, then the upper one.
  return std::min(std::max(value.value_or(fallback), low), high);
}

bool is_label_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

std::optional<platform::Url> builtin_panel_address() {
  static const auto panel = platform::Url::parse(settings::panel_address);
  return panel;
}

CommandResult from(const platform::Result<>& outcome) {
  if (!outcome) return platform::fail(outcome.error());
  return nullptr;
}

}  // namespace

std::optional<WindowCtlOp> parse_window_ctl_op(std::string_view op) {
  if (op == "size") return WindowCtlOp::Size;
  if (op == "close") return WindowCtlOp::Close;
  if (op == "front") return WindowCtlOp::Front;
  if (op == "framed") return WindowCtlOp::Framed;
  if (op == "frameless") return WindowCtlOp::Frameless;
  if (op == "maximize") return WindowCtlOp::Maximize;
  if (op == "fullscreen") return WindowCtlOp::Fullscreen;
  return std::nullopt;
}

platform::LogicalSize window_ctl_size(std::optional<double> width, std::optional<double> height) {
  return {limited(width, 1280, 320, 7680), limited(height, 800, 240, 4320)};
}

platform::LogicalSize new_window_size(std::optional<double> width, std::optional<double> height) {
  return {limited(width, 1280, 480, 7680), limited(height, 800, 360, 4320)};
}

std::string clean_window_label(const std::optional<std::string>& label) {
  std::string kept;
  if (label) {
    for (char c : *label) {
      if (kept.size() == 48) break;
      if (is_label_char(c)) kept.push_back(c);
    }
  }
  if (kept.empty()) return std::string(default_window_label);
  return kept;
}

std::expected<platform::Url, AddressRefusal> platform_window_address(std::string_view url) {
  const auto panel = builtin_panel_address();
  if (!panel) return std::unexpected(AddressRefusal::NoPanelAddress);
  auto parsed = platform::Url::parse(url);
  if (!parsed) return std::unexpected(AddressRefusal::BadAddress);
  if (parsed->scheme() != "https" || !parsed->has_host() || parsed->hostname() != panel->hostname()) {
    return std::unexpected(AddressRefusal::ForeignHost);
  }
  return *parsed;
}

std::string opened_window_init_script(const platform::Url& panel, std::string_view page_script) {
  std::string script = "window.__OM_PANEL_URL=";
  script += debug_quote(panel.href());
  script += ";\n";
  script += page_script;
  return script;
}

CommandResult ormel_window_ctl(const platform::Invoke& call) {
  auto op_text = platform::args::text(call, "op");
  if (!op_text) return platform::fail(op_text.error());
  auto width = platform::args::optional_f64(call, "width");
  if (!width) return platform::fail(width.error());
  auto height = platform::args::optional_f64(call, "height");
  if (!height) return platform::fail(height.error());

  const auto op = parse_window_ctl_op(*op_text);
  if (!op) return platform::fail("ormel_window_ctl: unknown op");

  platform::Window window = call.window;
  switch (*op) {
    case WindowCtlOp::Size: {
      // Out of fullscreen and maximized first, or the window manager keeps the old size.
      (void)window.set_fullscreen(false);
      (void)window.unmaximize();
      if (auto sized = window.set_size(window_ctl_size(*width, *height)); !sized) {
        return platform::fail(sized.error());
      }
      (void)window.center();
      return nullptr;
    }
    case WindowCtlOp::Close:
      return from(window.close());
    case WindowCtlOp::Front:
      (void)window.show();
      return from(window.set_focus());
    case WindowCtlOp::Framed:
      return from(window.set_decorations(true));
    case WindowCtlOp::Frameless:
      return from(window.set_decorations(false));
    case WindowCtlOp::Maximize:
      return from(window.maximize());
    case WindowCtlOp::Fullscreen:
      return from(window.set_fullscreen(true));
  }
  return platform::fail("ormel_window_ctl: unknown op");
}

CommandResult ormel_open_window(const platform::Invoke& call) {
  auto url = platform::args::text(call, "url");
  if (!url) return platform::fail(url.error());
  auto width = platform::args::optional_f64(call, "width");
  if (!width) return platform::fail(width.error());
  auto height = platform::args::optional_f64(call, "height");
  if (!height) return platform::fail(height.error());
  auto label_arg = platform::args::optional_text(call, "label");
  if (!label_arg) return platform::fail(label_arg.error());
  auto title = platform::args::optional_text(call, "title");
  if (!title) return platform::fail(title.error());

  auto address = platform_window_address(*url);
  if (!address) {
    switch (address.error()) {
      case AddressRefusal::NoPanelAddress:
        return platform::fail("ormel_open_window: no panel address");
      case AddressRefusal::BadAddress:
        return platform::fail("ormel_open_window: bad address");
      case AddressRefusal::ForeignHost:
        break;
    }
    return platform::fail("ormel_open_window: foreign host refused");
  }

  const platform::App app = call.app();
  const std::string label = clean_window_label(*label_arg);
  if (auto existing = app.get_window(label)) {
    // An open window keeps its page, size and title; it only comes to the front.
    (void)existing->show();
    (void)existing->set_focus();
    return nullptr;
  }

  const platform::LogicalSize size = new_window_size(*width, *height);
  auto built = platform::WindowBuilder(app, label, platform::WindowContent::external(*address))
                   .title(title->value_or(std::string(settings::window_title_default)))
                   .inner_size(size.width, size.height)
                   .centered(true)
                   .initialization_script(
                       opened_window_init_script(*builtin_panel_address(), injected_page_script()))
                   .build();
  if (!built) return platform::fail(built.error());
  (void)built->set_focus();
  return nullptr;
}

CommandResult ormel_open_app_window(const platform::Invoke& call) {
  auto url = platform::args::text(call, "url");
  if (!url) return platform::fail(url.error());

  auto address = platform_window_address(*url);
  if (!address) {
    switch (address.error()) {
      case AddressRefusal::NoPanelAddress:
        return platform::fail("ormel_open_app_window: no panel address");
      case AddressRefusal::BadAddress:
        return platform::fail("bad address");
      case AddressRefusal::ForeignHost:
        break;
    }
    return platform::fail("foreign host refused");
  }

  std::error_code ec;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return platform::fail("cannot find the running program: " + ec.message());
  // A second, independent shell on that address; it is never waited for.
  auto started = spawn_detached({executable.string(), address->href()}, SpawnOptions{});
  if (!started) return platform::fail(started.error());
  return nullptr;
}

CommandResult ormel_gate_open(const platform::Invoke& call) {
  if (!is_own_page(call)) return platform::fail("gate: not the application's own page");
  platform::Window window = call.window;
  return from(window.show());
}

CommandResult ormel_app_ready(const platform::Invoke& call) {
  if (!is_own_page(call)) return platform::fail("ready: not the application's own page");
  return nullptr;
}

}  // namespace shell
