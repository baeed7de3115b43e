// Diagnostic lines of the shell's sign-in code.
#pragma once

#include <string_view>

namespace shell {

// Writes "[ormel-signin] " + message + a line feed to standard error, as one write so that
// lines of different threads do not interleave. Never give it a token or a ticket.
void log_signin(std::string_view message);

}  // namespace shell
