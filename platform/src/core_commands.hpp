// The platform's own command families ("plugin:<family>|<command>").
#pragma once

#include "internal.hpp"

namespace platform::detail {

// Answers an admitted core command. Commands that have no meaning here answer an error.
void run_core_command(AppState& app, Invoke call);

}  // namespace platform::detail
