// The window commands: size, frame, fullscreen, close and focus of the calling window, new
// windows of this process, a second process, and the gate and ready commands.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <platform/url.hpp>
#include <platform/window.hpp>

#include "dispatch.hpp"

namespace shell {

CommandResult ormel_window_ctl(const platform::Invoke& call);
CommandResult ormel_open_window(const platform::Invoke& call);
CommandResult ormel_open_app_window(const platform::Invoke& call);
CommandResult ormel_gate_open(const platform::Invoke& call);  // also ormel_gate_show
CommandResult ormel_app_ready(const platform::Invoke& call);

enum class WindowCtlOp { Size, Close, Front, Framed, Frameless, Maximize, Fullscreen };
// The op of `ormel_window_ctl`, matched exactly.
std::optional<WindowCtlOp> parse_window_ctl_op(std::string_view op);

// The size of the op "size": 1280 x 800 by default, limited to 320..7680 x 240..4320.
platform::LogicalSize window_ctl_size(std::optional<double> width, std::optional<double> height);
// The inner size of a window opened by the page: 1280 x 800 by default, limited to
// 480..7680 x 360..4320.
platform::LogicalSize new_window_size(std::optional<double> width, std::optional<double> height);

inline constexpr std::string_view default_window_label = "ormel-game";
// The label of a window opened by the page: its ASCII letters, digits, "_" and "-", at most
// 48 of them; "ormel-game" when none is given or none is kept.
std::string clean_window_label(const std::optional<std::string>& label);

enum class AddressRefusal { NoPanelAddress, BadAddress, ForeignHost };
// The page's address for a new window, parsed: an absolute https address on the built-in
// panel address's host (port and path are free).
std::expected<platform::Url, AddressRefusal> platform_window_address(std::string_view url);

// The start-up script of a window opened by the page: the built-in panel address (normalised)
// as `__OM_PANEL_URL`, then the injected page script.
std::string opened_window_init_script(const platform::Url& panel, std::string_view page_script);

}  // namespace shell
