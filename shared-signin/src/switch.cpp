#include "shared_signin/switch.hpp"

#include <cstdlib>
#include <string_view>

#include "shared_signin/text.hpp"

namespace signin {

bool shared_signin_enabled() {
  const char* value = std::getenv("ORMEL_SHARED_SIGNIN");
  if (value == nullptr) return true;
  const std::string_view text(value);
  if (!is_valid_utf8(text)) return true;
  return trim_white_space(text) != "0";
}

}  // namespace signin
