#include "dispatch.hpp"

#include <array>
#include <string_view>

#include <edition/edition_settings.hpp>
#include <platform/runtime.hpp>
#include <platform/url.hpp>

#include "../signin/commands.hpp"
#include "tts.hpp"
#include "update.hpp"
#include "window_commands.hpp"

namespace shell {
namespace {

// Answers: the body takes the call and answers it itself once the work it started has ended
// (sign-in work on the blocking pool, or an outside program watched from the main loop). It
// runs where the call arrives, on the main thread, and never blocks, so neither the main
// thread nor a worker waits for that work.
enum class Run { Inline, Task, Answers };

// The sign-in commands are given the own-page verdict rather than asking for it, so that they
// depend on nothing of the dispatcher. The check reads only what the call carries, so taking
// it before their argument check changes nothing.
template <SigninReply (*Body)(const platform::Invoke&, bool)>
CommandResult with_own_page(const platform::Invoke& call) {
  return Body(call, is_own_page(call));
}

template <void (*Body)(platform::Invoke, bool)>
void with_own_page(platform::Invoke call) {
  const bool own_page = is_own_page(call);
  Body(std::move(call), own_page);
}

struct Command {
  std::string_view name;
  Run run;
  CommandResult (*body)(const platform::Invoke&);
  void (*answers)(platform::Invoke) = nullptr;
};

// Task bodies decode their arguments inside the task, so their argument errors reach the page
// from the task too.
constexpr std::array<Command, 17> commands{{
    {"tts_stop", Run::Answers, nullptr, tts_stop},
    {"tts_speak", Run::Answers, nullptr, tts_speak},
    {"tts_available", Run::Answers, nullptr, tts_available},
    {"ormel_gate_open", Run::Inline, ormel_gate_open},
    {"ormel_gate_show", Run::Inline, ormel_gate_open},
    {"ormel_app_ready", Run::Inline, ormel_app_ready},
    {"ormel_window_ctl", Run::Task, ormel_window_ctl},
    {"ormel_open_window", Run::Task, ormel_open_window},
    {"ormel_open_app_window", Run::Inline, ormel_open_app_window},
    {"ormel_signin_mint", Run::Answers, nullptr, with_own_page<ormel_signin_mint>},
    {"ormel_signin_share", Run::Answers, nullptr, with_own_page<ormel_signin_share>},
    {"ormel_signin_state", Run::Inline, with_own_page<ormel_signin_state>},
    {"ormel_signin_forget", Run::Answers, nullptr, ormel_signin_forget},
    {"ormel_signin_forget_here", Run::Answers, nullptr, with_own_page<ormel_signin_forget_here>},
    {"ormel_update_begin", Run::Inline, ormel_update_begin},
    {"ormel_update_chunk", Run::Inline, ormel_update_chunk},
    {"ormel_update_install", Run::Inline, ormel_update_install},
}};

}  // namespace

bool invoke_handler(platform::Invoke call) {
  for (const Command& command : commands) {
    if (command.name != call.command) continue;
    if (command.run == Run::Inline) {
      call.responder.reply(command.body(call));
    } else if (command.run == Run::Answers) {
      command.answers(std::move(call));
    } else {
      platform::Runtime::get().spawn([body = command.body, moved = std::move(call)]() mutable {
        moved.responder.reply(body(moved));
      });
    }
    return true;
  }
  return false;
}

bool invoke_handler_entry(platform::Invoke call) { return invoke_handler(std::move(call)); }

bool is_own_page(const platform::Invoke& call) {
  static const auto panel = platform::Url::parse(settings::panel_address);
  if (!panel) return false;
  const platform::Url& page = call.page_url;
  if (page.scheme() != "https") return false;
  // A document with an opaque or another origin has none of its address's rights.
  if (!platform::is_address_origin(page, call.page_origin)) return false;
  if (page.has_host() != panel->has_host() || page.hostname() != panel->hostname()) return false;
  return call.window.label() == "main";
}

}  // namespace shell
