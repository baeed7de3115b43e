#include "tts.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>

#include <shared_signin/text.hpp>

#include "spawn.hpp"

namespace shell {
namespace {

constexpr const char* speech_tool = "spd-say";

// Cancels whatever the speech service is saying. The outcome does not matter: a failed cancel
// must not keep the next text from being spoken.
void cancel_speech() {
  (void)spawn_and_wait({speech_tool, "-C"}, SpawnOptions{.search_path = true});
}

}  // namespace

std::optional<std::string> find_tts_backend() {
  auto status = spawn_and_wait({"which", speech_tool},
                               SpawnOptions{.search_path = true, .discard_output = true});
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
  return std::string(speech_tool);
}

std::string cut_to_chars(std::string_view text, std::size_t max_chars) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Every byte that is not a continuation byte starts a scalar value.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == max_chars) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

bool is_blank(std::string_view text) { return signin::trim_white_space(text).empty(); }

std::string tts_rate_argument(float rate) {
  const float limited = std::min(std::max(rate, 0.1f), 2.0f);
  const float scaled = std::round((limited - 1.0f) * 100.0f);  // halves away from zero
  std::int32_t value = 0;
  if (std::isnan(scaled)) {
    value = 0;
  } else if (scaled >= static_cast<float>(std::numeric_limits<std::int32_t>::max())) {
    value = std::numeric_limits<std::int32_t>::max();
  } else if (scaled <= static_cast<float>(std::numeric_limits<std::int32_t>::min())) {
    value = std::numeric_limits<std::int32_t>::min();
  } else {
    value = static_cast<std::int32_t>(scaled);
  }
  return std::to_string(std::clamp(value, -100, 100));
}

std::string tts_language_argument(std::string_view lang) {
  return std::string(lang.substr(0, lang.find_first_of("-_")));
}

std::vector<std::string> tts_speak_arguments(std::string_view text, std::optional<std::string_view> lang,
                                             float rate) {
  std::vector<std::string> args{"-r", tts_rate_argument(rate)};
  if (lang) {
    args.emplace_back("-l");
    args.push_back(tts_language_argument(*lang));
  }
  args.emplace_back("--");
  args.emplace_back(text);
  return args;
}

CommandResult tts_available(const platform::Invoke&) {
  // Probed once: the answer stays the same for the life of the process.
  static std::once_flag probed;
  static std::atomic<bool> available{false};
  std::call_once(probed, [] { available.store(find_tts_backend().has_value()); });
  return available.load();
}

CommandResult tts_speak(const platform::Invoke& call) {
  auto text = platform::args::text(call, "text");
  if (!text) return platform::fail(text.error());
  auto lang = platform::args::optional_text(call, "lang");
  if (!lang) return platform::fail(lang.error());
  auto rate = platform::args::optional_f32(call, "rate");
  if (!rate) return platform::fail(rate.error());

  // Probed afresh on every call, so a tool installed or removed meanwhile is noticed.
  auto backend = find_tts_backend();
  if (!backend) return platform::fail("no tts backend");

  const std::string cut = cut_to_chars(*text, tts_max_chars);
  if (is_blank(cut)) return nullptr;

  cancel_speech();

  std::vector<std::string> argv{*backend};
  const auto lang_view = *lang ? std::optional<std::string_view>(**lang) : std::nullopt;
  for (std::string& arg : tts_speak_arguments(cut, lang_view, rate->value_or(1.0f))) {
    argv.push_back(std::move(arg));
  }
  // Speaking goes on in the background; the page is answered at once.
  auto started = spawn_detached(argv, SpawnOptions{.search_path = true, .discard_output = true});
  if (!started) return platform::fail(started.error());
  return nullptr;
}

CommandResult tts_stop(const platform::Invoke&) {
  if (find_tts_backend()) cancel_speech();
  return nullptr;
}

}  // namespace shell
