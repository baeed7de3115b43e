#include "tts.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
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

SpeechPlan plan_speech(const std::vector<SpeechCall>& calls) {
  SpeechPlan plan;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i] == SpeechCall::Blank) continue;  // a blank text neither cancels nor speaks
    plan.cancel = true;
    plan.speak = calls[i] == SpeechCall::Speak ? std::optional<std::size_t>(i) : std::nullopt;
  }
  return plan;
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
struct Waiting {
  SpeechCall kind;
  std::vector<std::string> argv;  // a speak's run: the program and its arguments
  platform::Responder responder;
};

// Main thread only. One batch of calls at a time: its probe, its cancel, its speaking run.
struct SpeechQueue {
  std::vector<Waiting> waiting;
  bool busy = false;
};

SpeechQueue& speech_queue() {
  static SpeechQueue queue;
  return queue;
}

void serve_next_batch();

void finish_batch() {
  speech_queue().busy = false;
  serve_next_batch();
}

// After the cancel run of a batch with the tool present.
void after_cancel(const std::shared_ptr<std::vector<Waiting>>& batch, const SpeechPlan& plan,
                  bool timed_out) {
  for (std::size_t i = 0; i < batch->size(); ++i) {
    Waiting& call = (*batch)[i];
    if (call.kind == SpeechCall::Blank) continue;  // answered already
    if (timed_out) {
      call.responder.reject(tts_cancel_timed_out);
    } else if (call.kind == SpeechCall::Stop) {
      call.responder.resolve(nullptr);
    } else if (plan.speak == i) {
      // Speaking goes on in the background; the page is answered at once.
      auto started = spawn_detached(call.argv, SpawnOptions{.search_path = true, .discard_output = true});
      call.responder.reply(started ? CommandResult(nullptr) : platform::fail(started.error()));
    } else {
      // Cancelled by a later call of the batch before it would have been heard; what could
      // not have been started at all is answered as such.
      auto checked = check_arguments(call.argv);
      call.responder.reply(checked ? CommandResult(nullptr) : platform::fail(checked.error()));
    }
  }
  finish_batch();
}

void serve_next_batch() {
  SpeechQueue& queue = speech_queue();
  if (queue.busy || queue.waiting.empty()) return;
  queue.busy = true;
  auto batch = std::make_shared<std::vector<Waiting>>(std::move(queue.waiting));
  queue.waiting.clear();

  // Probed afresh for every batch, so a tool installed or removed meanwhile is noticed.
  find_tts_backend([batch](std::optional<std::string> backend) {
    if (!backend) {
      for (Waiting& call : *batch) {
        if (call.kind == SpeechCall::Stop) {
          call.responder.resolve(nullptr);
        } else {
          call.responder.reject("no tts backend");
        }
      }
      finish_batch();
      return;
    }
    std::vector<SpeechCall> kinds;
    for (Waiting& call : *batch) {
      kinds.push_back(call.kind);
      if (call.kind == SpeechCall::Blank) call.responder.resolve(nullptr);
    }
    const SpeechPlan plan = plan_speech(kinds);
    if (!plan.cancel) {
      finish_batch();
      return;
    }
    // The cancel ends before anything is spoken. Its outcome does not matter, and neither
    // does a failure to start it: a failed cancel must not keep the next text from being
    // spoken. Only a cancel that hangs past the bound fails the calls.
    auto started = spawn_watched({speech_tool, "-C"}, SpawnOptions{.search_path = true},
                                 tts_tool_bound, [batch, plan](ChildEnd end) {
                                   after_cancel(batch, plan, end.timed_out);
                                 });
    if (!started) after_cancel(batch, plan, false);
  });
}

void enqueue(Waiting call) {
  on_main([moved = std::make_shared<Waiting>(std::move(call))]() mutable {
    speech_queue().waiting.push_back(std::move(*moved));
    serve_next_batch();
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
