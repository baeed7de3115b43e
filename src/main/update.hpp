// The update download in progress, shared by the three update commands.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace shell {

struct UpdateSlot {
  std::mutex mutex;
  std::optional<std::string> path;  // absent: no download in progress
  std::uint64_t total = 0;          // announced size; 0 means unknown
  std::uint64_t received = 0;
};

}  // namespace shell

#include "dispatch.hpp"

namespace shell {

CommandResult ormel_update_begin(const platform::Invoke& call);
CommandResult ormel_update_chunk(const platform::Invoke& call);
CommandResult ormel_update_install(const platform::Invoke& call);

}  // namespace shell
