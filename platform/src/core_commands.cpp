#include "core_commands.hpp"

namespace platform::detail {
namespace {

Result<nlohmann::json> event_listen(AppState& app, const Invoke& call) {
  auto event = args::text(call, "event");
  if (!event) return fail(event.error());
  auto handler = args::optional_u64(call, "handler");
  if (!handler) return fail(handler.error());
  if (!*handler) return fail(args::error(call.command, "handler", "missing required key handler"));
  auto found = app.windows.find(call.window.label());
  if (found == app.windows.end()) return fail("the window is closed");
  found->second->page_listeners.emplace(*event, **handler);
  return nlohmann::json(**handler);
}

Result<nlohmann::json> event_unlisten(AppState& app, const Invoke& call) {
  auto event = args::text(call, "event");
  if (!event) return fail(event.error());
  auto id = args::optional_u64(call, "eventId");
  if (!id) return fail(id.error());
  auto found = app.windows.find(call.window.label());
  if (found == app.windows.end()) return nlohmann::json(nullptr);
  auto& listeners = found->second->page_listeners;
  auto [first, last] = listeners.equal_range(*event);
  for (auto it = first; it != last; ++it) {
    if (!*id || it->second == **id) {
      listeners.erase(it);
      break;
    }
  }
  return nlohmann::json(nullptr);
}

Result<nlohmann::json> event_emit(AppState& app, const Invoke& call, bool targeted) {
  auto event = args::text(call, "event");
  if (!event) return fail(event.error());
  auto payload = args::value(call, "payload");
  if (!payload) return fail(payload.error());
  App handle(call.window.state()->app.lock());
  if (targeted) {
    auto target = args::text(call, "target");
    if (!target) return fail(target.error());
    auto sent = handle.emit_to(*target, *event, *payload);
    if (!sent) return fail(sent.error());
  } else {
    auto sent = handle.emit(*event, *payload);
    if (!sent) return fail(sent.error());
  }
  (void)app;
  return nlohmann::json(nullptr);
}

}  // namespace

void run_core_command(AppState& app, Invoke call) {
  const std::string& name = call.command;
  Result<nlohmann::json> result = fail("the command " + name + " is not supported on this platform");
  if (name == "plugin:event|listen") {
    result = event_listen(app, call);
  } else if (name == "plugin:event|unlisten") {
    result = event_unlisten(app, call);
  } else if (name == "plugin:event|emit") {
    result = event_emit(app, call, false);
  } else if (name == "plugin:event|emit_to") {
    result = event_emit(app, call, true);
  }
  call.responder.reply(result);
}

}  // namespace platform::detail
