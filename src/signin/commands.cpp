#include "commands.hpp"

#include <edition/edition_settings.hpp>
#include <platform/invoke.hpp>
#include <platform/url.hpp>

namespace shell {
namespace {
constexpr const char* not_own_page = "no";
}

// Shared sign-in is not offered yet: every command answers as it does with the switch off.

CommandResult ormel_signin_state(const platform::Invoke& call) {
  if (!is_own_page(call)) return platform::fail(not_own_page);
  return nlohmann::json{{"signed_in", false}};
}

CommandResult ormel_signin_mint(const platform::Invoke& call) {
  auto access = platform::args::text(call, "access");
  if (!access) return platform::fail(access.error());
  if (!is_own_page(call)) return platform::fail(not_own_page);
  return false;
}

CommandResult ormel_signin_share(const platform::Invoke& call) {
  auto ticket = platform::args::text(call, "ticket");
  if (!ticket) return platform::fail(ticket.error());
  if (!is_own_page(call)) return platform::fail(not_own_page);
  return false;
}

CommandResult ormel_signin_forget(const platform::Invoke&) { return false; }

CommandResult ormel_signin_forget_here(const platform::Invoke& call) {
  if (!is_own_page(call)) return platform::fail(not_own_page);
  platform::Window window = call.window;
  (void)window.clear_all_browsing_data();
  if (auto panel = platform::Url::parse(settings::panel_address)) (void)window.navigate(*panel);
  return false;
}

}  // namespace shell
