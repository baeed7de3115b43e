// The shell's command handler: matches the page's command names, decodes their arguments,
// runs each body inline or as a task, and answers once.
#pragma once

#include <nlohmann/json.hpp>
#include <platform/invoke.hpp>
#include <platform/result.hpp>

namespace shell {

// A command body: the call's decoded result, or the error text the page gets.
using CommandResult = platform::Result<nlohmann::json>;

// True when `call.command` is one of the shell's commands; the call is consumed either way.
bool invoke_handler(platform::Invoke call);
bool invoke_handler_entry(platform::Invoke call);

// True only when the calling document is an https page on the built-in panel address's host
// and the calling window is labelled "main". The address is the one the bridge checked at the
// moment of the call.
bool is_own_page(const platform::Invoke& call);

}  // namespace shell
