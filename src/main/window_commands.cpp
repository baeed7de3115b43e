#include "window_commands.hpp"

namespace shell {
namespace {
CommandResult not_yet(const platform::Invoke& call) {
  return platform::fail(call.command + ": not yet available");
}
}  // namespace

CommandResult ormel_window_ctl(const platform::Invoke& call) {
  auto op = platform::args::text(call, "op");
  if (!op) return platform::fail(op.error());
  for (const char* key : {"width", "height"}) {
    if (auto size = platform::args::optional_f64(call, key); !size) return platform::fail(size.error());
  }
  return not_yet(call);
}

CommandResult ormel_open_window(const platform::Invoke& call) {
  auto url = platform::args::text(call, "url");
  if (!url) return platform::fail(url.error());
  for (const char* key : {"width", "height"}) {
    if (auto size = platform::args::optional_f64(call, key); !size) return platform::fail(size.error());
  }
  for (const char* key : {"label", "title"}) {
    if (auto text = platform::args::optional_text(call, key); !text) return platform::fail(text.error());
  }
  return not_yet(call);
}

CommandResult ormel_open_app_window(const platform::Invoke& call) {
  auto url = platform::args::text(call, "url");
  if (!url) return platform::fail(url.error());
  return not_yet(call);
}

CommandResult ormel_gate_open(const platform::Invoke& call) { return not_yet(call); }
CommandResult ormel_app_ready(const platform::Invoke& call) { return not_yet(call); }

}  // namespace shell
