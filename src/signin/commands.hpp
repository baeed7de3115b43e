// The page's sign-in commands: ask whether a shared session exists, write it after a sign-in
// on the page (mint), adopt one handed over by a ticket (share), and forget it everywhere.
#pragma once

#include <filesystem>
#include <string>

#include <shared_signin/signout.hpp>

#include "../main/dispatch.hpp"

namespace shell {

// Command bodies, as the dispatcher calls them. `ormel_signin_state` runs inline; the others
// start their blocking body on the run time's blocking pool and answer the call themselves
// when it has ended, so that neither the main thread nor a worker waits for it.
CommandResult ormel_signin_state(const platform::Invoke& call);
void ormel_signin_mint(platform::Invoke call);
void ormel_signin_share(platform::Invoke call);
void ormel_signin_forget(platform::Invoke call);
void ormel_signin_forget_here(platform::Invoke call);

// The blocking bodies, each with its own store context for `dir`. Each writes one log line.
std::expected<bool, signin::SigninError> signin_mint_task(const std::filesystem::path& dir,
                                                          std::string access);
std::expected<bool, signin::SigninError> signin_share_task(const std::filesystem::path& dir,
                                                           std::string ticket);
std::expected<bool, signin::SigninError> signin_forget_task(const std::filesystem::path& dir);

}  // namespace shell
