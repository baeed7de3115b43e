// The one way the program ends on an error it cannot go on from.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace base {

namespace fatal_detail {
inline void say(std::string_view message) {
  std::string line(message);
  line += '\n';
  std::fputs(line.c_str(), stderr);
  std::fflush(nullptr);
}
}  // namespace fatal_detail

// Writes `message` as one line on standard error and aborts, which leaves a core or a crash
// report where the user keeps them.
[[noreturn]] inline void fatal(std::string_view message) {
  fatal_detail::say(message);
  std::abort();
}

// Writes `message` as one line on standard error and ends the process with `status`. Static
// destructors do not run: worker and WebKit threads may still be running beside them.
[[noreturn]] inline void fatal_exit(std::string_view message, int status) {
  fatal_detail::say(message);
  ::_exit(status);
}

}  // namespace base
