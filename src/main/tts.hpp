// Text-to-speech through the desktop speech tool spd-say.
#pragma once

#include "dispatch.hpp"

namespace shell {

CommandResult tts_available(const platform::Invoke& call);
CommandResult tts_speak(const platform::Invoke& call);
CommandResult tts_stop(const platform::Invoke& call);

}  // namespace shell
