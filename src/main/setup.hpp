// The setup step: the main window, its start-up script, and the webview's media settings and
// permission policy.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <platform/app.hpp>

#include "start.hpp"

namespace shell {

// The injected page script: the desktop bridge followed by the scope guard.
std::string_view injected_page_script();

// "window.__OM_PANEL_URL=<start>;\nwindow.__OM_BOOT_LANG=<lang>;\n" + the injected script.
std::string build_init_script(std::string_view start_address, std::string_view boot_lang,
                              std::string_view page_script);

// Runs once when the event loop is up.
platform::Result<> setup_shell(const ShellStart& start, platform::App& app);

// The permission policy: geolocation and camera or microphone are allowed only while the page
// is on `host` (the start address's host); everything else is denied.
bool permission_allowed(bool is_geolocation_or_user_media, std::optional<std::string_view> page_host,
                        const std::optional<std::string>& host);

}  // namespace shell
