// One result type for the whole code base: a value or the text of what went wrong.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace platform {

template <class T = void>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace platform
