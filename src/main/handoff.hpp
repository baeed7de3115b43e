// Handing the shared sign-in session over to the page at start-up.
#pragma once

#include <string>
#include <string_view>

#include <platform/window.hpp>

namespace shell {

// The address the main window opens: the session hand-off address when a shared session
// could be handed over, else the start address. Never fails; writes one log line.
std::string try_session_handoff(std::string_view start_address);

// With shared sign-in on, watches the main window for a sign-out elsewhere: on focus and on a
// thread of its own. Does nothing while shared sign-in is off.
void start_signed_out_watchers(const platform::Window& main_window, std::string_view start_address);

}  // namespace shell
