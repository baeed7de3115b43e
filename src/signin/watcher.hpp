// Noticing a sign-out made elsewhere: another shell of the platform (or the command line)
// signed out everywhere and bumped the signed-out marker. This shell then drops its own web
// session and shows the sign-in wall.
#pragma once

#include <string>
#include <string_view>

#include <platform/window.hpp>

#include "marker_seen.hpp"

namespace shell {

// Compares the marker with the last value seen; on a newer one it clears the window's browsing
// data and loads `wall_address`. False once the window no longer answers.
bool check_signed_out_elsewhere(const platform::Window& window, std::string_view wall_address);

// The watcher thread's body: a check every 1.5 s until the window is gone.
void watch_signed_out_elsewhere(platform::Window window, std::string wall_address);

// The main window's event listener: a check whenever the window gains the focus.
void on_main_window_event(const platform::Window& window, std::string_view wall_address,
                          const platform::WindowEvent& event);

// Registers the focus listener on the main window and starts the watcher thread. Stops the
// program when the thread cannot be started.
void start_signed_out_watchers(const platform::Window& main_window, std::string_view wall_address);

}  // namespace shell
