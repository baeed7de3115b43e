#pragma once
#include <string_view>

namespace platform {

// The platform layer's own name and version, reported to pages by the app family's version
// command. They belong to the platform, not to the edition that runs on it.
inline constexpr std::string_view name = "Loom";
inline constexpr std::string_view version = "0.1.0";

}  // namespace platform
