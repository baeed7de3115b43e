// The page's sign-in commands: ask whether a shared session exists, write it after a sign-in
// on the page (mint), adopt one handed over by a ticket (share), and forget it everywhere.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>
#include <platform/invoke.hpp>
#include <platform/result.hpp>
#include <shared_signin/signout.hpp>

namespace shell {

// A command's answer: its result, or the error text the page gets.
using SigninReply = platform::Result<nlohmann::json>;

// Command bodies, as the dispatcher calls them. `ormel_signin_state` runs inline; the others
// start their blocking body on the run time's blocking pool and answer the call themselves
// when it has ended, so that neither the main thread nor a worker waits for it.
//
// `own_page` is the dispatcher's verdict on whether the call comes from the application's own
// page. The commands that require it answer "no" without it, after their argument check;
// forgetting everywhere needs no such page and takes none.
SigninReply ormel_signin_state(const platform::Invoke& call, bool own_page);
void ormel_signin_mint(platform::Invoke call, bool own_page);
void ormel_signin_share(platform::Invoke call, bool own_page);
void ormel_signin_forget(platform::Invoke call);
void ormel_signin_forget_here(platform::Invoke call, bool own_page);

// The blocking bodies, each with its own store context for `dir`. Each writes one log line.
std::expected<bool, signin::SigninError> signin_mint_task(const std::filesystem::path& dir,
                                                          std::string access);
std::expected<bool, signin::SigninError> signin_share_task(const std::filesystem::path& dir,
                                                           std::string ticket);
std::expected<bool, signin::SigninError> signin_forget_task(const std::filesystem::path& dir);

}  // namespace shell
