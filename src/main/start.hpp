// Start-up: the command line, the WebKit environment defaults and the start address.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace shell {

inline constexpr std::string_view signout_flag = "--ormel-signout";
inline constexpr std::string_view signin_state_flag = "--ormel-signin-state";

// What start-up hands the setup step.
struct ShellStart {
  std::string title;
  std::string start_address;
};

// The arguments as text, the program name included. An argument that is not valid UTF-8 is
// kept with its bad bytes replaced, so it can never equal a flag or pass as an address.
std::vector<std::string> collect_arguments(int argc, char** argv);

// True when an element equals `flag` exactly, byte for byte and whole.
bool has_flag(const std::vector<std::string>& arguments, std::string_view flag);

// The first argument after the program name when it is an https URL on the built-in panel
// address's host (kept exactly as given), else the built-in panel address.
std::string choose_start_address(const std::vector<std::string>& arguments);

// Sets WEBKIT_DISABLE_DMABUF_RENDERER and WEBKIT_DISABLE_COMPOSITING_MODE to "1" when they are
// not set at all; a variable that is set, even to the empty text, keeps its value.
void apply_webkit_defaults();

// The program's entry point.
int shell_main(int argc, char** argv);

}  // namespace shell
