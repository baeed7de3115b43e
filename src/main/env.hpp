// Reading the environment as text.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include <shared_signin/text.hpp>

namespace shell {

// The variable's value, or nothing when it is unset or its value is not valid UTF-8.
inline std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !signin::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace shell
