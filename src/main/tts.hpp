// Text-to-speech through the desktop speech tool spd-say.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch.hpp"

namespace shell {

// The three commands answer their calls themselves, once the tool's runs that they wait for
// have ended; the main thread goes on meanwhile. Speech calls are served one after the other
// in the order they come, each with its own runs, as if each had waited for the tool.
void tts_available(platform::Invoke call);
void tts_speak(platform::Invoke call);
void tts_stop(platform::Invoke call);

// How long a run of "which" or of the cancelling "spd-say -C" may take before it is ended.
inline constexpr std::chrono::seconds tts_tool_bound{5};
// The answer of a call whose cancel run was ended at the bound.
inline constexpr std::string_view tts_cancel_timed_out = "spd-say -C did not end within 5 s";

// Gives "spd-say" when `which spd-say` succeeds on the current PATH, else nothing (also when
// "which" does not end within the bound), from the main loop.
void find_tts_backend(std::function<void(std::optional<std::string>)> found);

// The longest text spoken at once, in Unicode scalar values.
inline constexpr std::size_t tts_max_chars = 400;

// The first `max_chars` scalar values of a UTF-8 text.
std::string cut_to_chars(std::string_view text, std::size_t max_chars);
// True when the text is empty or only Unicode white space.
bool is_blank(std::string_view text);
// The value of spd-say's -r: the rate (1.0 is normal) limited to 0.1..2.0 and mapped to
// -100..100, as decimal text.
std::string tts_rate_argument(float rate);
// The language of spd-say's -l: the tag's part before its first "-" or "_".
std::string tts_language_argument(std::string_view lang);
// The arguments of the speaking run (without the program name). The text comes last, after
// "--", so that a text beginning with "-" is never read as an option.
std::vector<std::string> tts_speak_arguments(std::string_view text, std::optional<std::string_view> lang,
                                             float rate);

}  // namespace shell
