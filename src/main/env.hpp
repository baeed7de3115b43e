// Reading the environment as text.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include <base/utf8.hpp>

namespace shell {

// The variable's value, or nothing when it is unset or its value is not valid UTF-8.
inline std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !base::utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace shell
