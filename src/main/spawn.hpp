// Child processes of the page commands: the speech tool, installers and a second shell.
#pragma once

#include <string>
#include <vector>

#include <platform/result.hpp>

namespace shell {

struct SpawnOptions {
  bool search_path = false;     // look the program up on PATH
  bool discard_output = false;  // standard output and error to /dev/null (else inherited)
};
// Standard input is always inherited.

// Starts the program and waits for it; the result is its wait status.
platform::Result<int> spawn_and_wait(const std::vector<std::string>& argv, SpawnOptions options);

// Starts the program without waiting for it. The child is reparented at once, so it never
// lingers as a zombie of the shell, and no handle to it is kept.
platform::Result<> spawn_detached(const std::vector<std::string>& argv, SpawnOptions options);

}  // namespace shell
