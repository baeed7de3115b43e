// The texts of the system's errors, formed in one place.
#pragma once

#include <string>
#include <system_error>

namespace base {

// The system's own words for an errno value ("No such file or directory").
inline std::string errno_message(int error) { return std::system_category().message(error); }

// An errno value as an error is shown to a reader: its words and its number
// ("No such file or directory (os error 2)").
inline std::string errno_text(int error) {
  return errno_message(error) + " (os error " + std::to_string(error) + ")";
}

}  // namespace base
