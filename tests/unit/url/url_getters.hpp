// The URL API's getters by name, as the web-platform-tests data and the engine comparison
// name them.
#pragma once

#include <array>
#include <string>
#include <utility>

#include "platform/url.hpp"

namespace url_test {

inline std::array<std::pair<const char*, std::string>, 11> getters(const platform::Url& url) {
  return {{
      {"href", url.href()},
      {"origin", url.origin()},
      {"protocol", std::string(url.protocol())},
      {"username", std::string(url.username())},
      {"password", std::string(url.password())},
      {"host", std::string(url.host())},
      {"hostname", std::string(url.hostname())},
      {"port", std::string(url.port())},
      {"pathname", std::string(url.pathname())},
      {"search", std::string(url.search())},
      {"hash", std::string(url.hash())},
  }};
}

}  // namespace url_test
