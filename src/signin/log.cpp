/*
 * Builds each sign-in log line whole, then writes and flushes it to stderr.
 */
#include "log.hpp"

#include <cstdio>
#include <string>

namespace shell {

void log_signin(std::string_view message) {
  std::string line = "[ormel-signin] ";
  line += message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace shell
