// The page's sign-in commands: ask whether a shared session exists, write it after a sign-in
// on the page (mint), adopt one handed over by a ticket (share), and forget it everywhere.
#pragma once

#include <filesystem>
#include <string>

#include <shared_signin/signout.hpp>

#include "../main/dispatch.hpp"

namespace shell {

// Command bodies, as the dispatcher calls them. All but `ormel_signin_state` run as tasks.
CommandResult ormel_signin_state(const platform::Invoke& call);
CommandResult ormel_signin_mint(const platform::Invoke& call);
CommandResult ormel_signin_share(const platform::Invoke& call);
CommandResult ormel_signin_forget(const platform::Invoke& call);
CommandResult ormel_signin_forget_here(const platform::Invoke& call);

// The blocking bodies, each with its own store context for `dir`. Each writes one log line.
std::expected<bool, signin::SigninError> signin_mint_task(const std::filesystem::path& dir,
                                                          std::string access);
std::expected<bool, signin::SigninError> signin_share_task(const std::filesystem::path& dir,
                                                           std::string ticket);
std::expected<bool, signin::SigninError> signin_forget_task(const std::filesystem::path& dir);

}  // namespace shell
