// The window commands: size, frame, fullscreen, close and focus of the calling window, new
// windows of this process, a second process, and the gate and ready commands.
#pragma once

#include "dispatch.hpp"

namespace shell {

CommandResult ormel_window_ctl(const platform::Invoke& call);
CommandResult ormel_open_window(const platform::Invoke& call);
CommandResult ormel_open_app_window(const platform::Invoke& call);
CommandResult ormel_gate_open(const platform::Invoke& call);  // also ormel_gate_show
CommandResult ormel_app_ready(const platform::Invoke& call);

}  // namespace shell
