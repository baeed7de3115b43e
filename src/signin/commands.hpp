// The page's sign-in commands.
#pragma once

#include "../main/dispatch.hpp"

namespace shell {

CommandResult ormel_signin_state(const platform::Invoke& call);
CommandResult ormel_signin_mint(const platform::Invoke& call);
CommandResult ormel_signin_share(const platform::Invoke& call);
CommandResult ormel_signin_forget(const platform::Invoke& call);
CommandResult ormel_signin_forget_here(const platform::Invoke& call);

}  // namespace shell
