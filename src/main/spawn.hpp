// Child processes of the page commands: the speech tool, installers and a second shell.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <platform/result.hpp>

namespace shell {

struct SpawnOptions {
  bool search_path = false;     // look the program up on PATH
  bool discard_output = false;  // standard output and error to /dev/null (else inherited)
};
// Standard input is always inherited.

// How a watched program ended.
struct ChildEnd {
  bool timed_out = false;  // the bound passed first, and the program was killed
  int status = 0;          // its wait status
};

// Starts the program and returns at once. `done` runs later from the main loop (on the main
// thread) once the program has ended, or once `bound` has passed: the program is then killed,
// and `done` runs when it is gone. Nothing waits for it meanwhile. A start failure is the
// error, and `done` never runs.
platform::Result<> spawn_watched(const std::vector<std::string>& argv, SpawnOptions options,
                                 std::chrono::milliseconds bound, std::function<void(ChildEnd)> done);

// Starts the program without waiting for it. The child is reparented at once, so it never
// lingers as a zombie of the shell, and no handle to it is kept.
platform::Result<> spawn_detached(const std::vector<std::string>& argv, SpawnOptions options);

}  // namespace shell
