#include "tts.hpp"

namespace shell {
namespace {
CommandResult not_yet(const platform::Invoke& call) {
  return platform::fail(call.command + ": not yet available");
}
}  // namespace

CommandResult tts_available(const platform::Invoke&) { return false; }

CommandResult tts_speak(const platform::Invoke& call) {
  auto text = platform::args::text(call, "text");
  if (!text) return platform::fail(text.error());
  if (auto lang = platform::args::optional_text(call, "lang"); !lang) return platform::fail(lang.error());
  if (auto rate = platform::args::optional_f32(call, "rate"); !rate) return platform::fail(rate.error());
  return not_yet(call);
}

CommandResult tts_stop(const platform::Invoke&) { return nullptr; }

}  // namespace shell
