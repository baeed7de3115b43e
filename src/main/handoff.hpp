// Handing the shared sign-in session over to the page at start-up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace shell {

// Why the shared session was not handed over.
enum class StartReason : std::uint8_t { NoRecord = 0, Refused = 1, Offline = 2, Busy = 3, NoVault = 4 };

// "no-record", "refused", "offline", "busy" or "no-vault".
std::string_view start_reason_text(StartReason reason);

// The address the main window opens: the platform's session page with a fresh one-time ticket
// when the shared record could be refreshed, else the start address. Never fails; blocks for
// the lock and two HTTP calls at most, and writes one log line.
std::string try_session_handoff(std::string_view start_address);

}  // namespace shell
