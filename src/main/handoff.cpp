#include "handoff.hpp"

#include <cstdio>

namespace shell {

// The shared session is not handed over yet: every start takes the page's own sign-in.
std::string try_session_handoff(std::string_view start_address) {
  std::fputs("[ormel-signin] start: off\n", stderr);
  return std::string(start_address);
}

void start_signed_out_watchers(const platform::Window&, std::string_view) {}

}  // namespace shell
