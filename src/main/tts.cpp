#include "tts.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <utility>

#include <platform/main_thread.hpp>
#include <shared_signin/text.hpp>

#include "spawn.hpp"

namespace shell {
namespace {

constexpr const char* speech_tool = "spd-say";

// The speech state lives on the main thread, whose loop watches the tool's runs; a call that
// arrives on another thread is moved there.
template <class F>
void on_main(F&& fn) {
  if (platform::on_main_thread()) {
    fn();
  } else {
    (void)platform::post(std::forward<F>(fn));
  }
}

}  // namespace

void find_tts_backend(std::function<void(std::optional<std::string>)> found) {
  auto shared = std::make_shared<std::function<void(std::optional<std::string>)>>(std::move(found));
  auto started = spawn_watched(
      {"which", speech_tool}, SpawnOptions{.search_path = true, .discard_output = true},
      tts_tool_bound, [shared](ChildEnd end) {
        const bool ok = !end.timed_out && WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0;
        (*shared)(ok ? std::optional<std::string>(speech_tool) : std::nullopt);
      });
  if (!started) (*shared)(std::nullopt);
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

namespace {

// A speech call waiting for its turn.
enum class SpeechCall { Stop, Speak, Blank };
struct Waiting {
  SpeechCall kind;
  std::vector<std::string> argv;  // a speak's run: the program and its arguments
  platform::Responder responder;
};

// Main thread only. One call at a time: its probe, its cancel, its speaking run.
struct SpeechQueue {
  std::deque<Waiting> waiting;
  bool busy = false;
};

SpeechQueue& speech_queue() {
  platform::assert_main_thread();
  static SpeechQueue queue;
  return queue;
}

void serve_next();

void finish(Waiting& call, const CommandResult& result) {
  call.responder.reply(result);
  speech_queue().busy = false;
  serve_next();
}

// After the cancel run of a call, with the tool present.
void after_cancel(Waiting& call, bool timed_out) {
  if (timed_out) return finish(call, platform::fail(std::string(tts_cancel_timed_out)));
  if (call.kind == SpeechCall::Stop) return finish(call, nullptr);
  // Speaking goes on in the background; the page is answered at once.
  auto started = spawn_detached(call.argv, SpawnOptions{.search_path = true, .discard_output = true});
  finish(call, started ? CommandResult(nullptr) : platform::fail(started.error()));
}

void serve_next() {
  SpeechQueue& queue = speech_queue();
  if (queue.busy || queue.waiting.empty()) return;
  queue.busy = true;
  auto call = std::make_shared<Waiting>(std::move(queue.waiting.front()));
  queue.waiting.pop_front();

  // Probed afresh for every call, so a tool installed or removed meanwhile is noticed.
  find_tts_backend([call](std::optional<std::string> backend) {
    if (!backend) {
      return finish(*call, call->kind == SpeechCall::Stop ? CommandResult(nullptr)
                                                          : platform::fail("no tts backend"));
    }
    if (call->kind == SpeechCall::Blank) return finish(*call, nullptr);
    // The cancel ends before anything is spoken. Its outcome does not matter, and neither
    // does a failure to start it: a failed cancel must not keep the next text from being
    // spoken. Only a cancel that hangs past the bound fails the call.
    auto started = spawn_watched({speech_tool, "-C"}, SpawnOptions{.search_path = true},
                                 tts_tool_bound,
                                 [call](ChildEnd end) { after_cancel(*call, end.timed_out); });
    if (!started) after_cancel(*call, false);
  });
}

void enqueue(Waiting call) {
  on_main([moved = std::make_shared<Waiting>(std::move(call))]() mutable {
    speech_queue().waiting.push_back(std::move(*moved));
    serve_next();
  });
}

// Main thread only: the probe of tts_available, made once, and the calls waiting for it.
struct Availability {
  bool filled = false;
  bool available = false;
  bool probing = false;
  std::vector<platform::Responder> waiting;
};

}  // namespace

void tts_available(platform::Invoke call) {
  on_main([responder = std::move(call.responder)]() mutable {
    static Availability state;
    if (state.filled) {
      responder.resolve(state.available);
      return;
    }
    state.waiting.push_back(std::move(responder));
    if (state.probing) return;
    state.probing = true;
    // Probed once: the answer stays the same for the life of the process.
    find_tts_backend([](std::optional<std::string> backend) {
      state.filled = true;
      state.available = backend.has_value();
      state.probing = false;
      for (platform::Responder& waiting : std::exchange(state.waiting, {})) {
        waiting.resolve(state.available);
      }
    });
  });
}

void tts_speak(platform::Invoke call) {
  auto text = platform::args::text(call, "text");
  if (!text) return call.responder.reject(text.error());
  auto lang = platform::args::optional_text(call, "lang");
  if (!lang) return call.responder.reject(lang.error());
  auto rate = platform::args::optional_f32(call, "rate");
  if (!rate) return call.responder.reject(rate.error());

  const std::string cut = cut_to_chars(*text, tts_max_chars);
  Waiting waiting{SpeechCall::Blank, {}, std::move(call.responder)};
  if (!is_blank(cut)) {
    waiting.kind = SpeechCall::Speak;
    waiting.argv.emplace_back(speech_tool);
    const auto lang_view = *lang ? std::optional<std::string_view>(**lang) : std::nullopt;
    for (std::string& arg : tts_speak_arguments(cut, lang_view, rate->value_or(1.0f))) {
      waiting.argv.push_back(std::move(arg));
    }
  }
  enqueue(std::move(waiting));
}

void tts_stop(platform::Invoke call) {
  enqueue(Waiting{SpeechCall::Stop, {}, std::move(call.responder)});
}

}  // namespace shell
