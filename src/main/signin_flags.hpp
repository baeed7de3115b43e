// The window-less sign-in modes of the shell: "--ormel-signin-state" and "--ormel-signout".
#pragma once

namespace shell {

// Prints one line about the shared sign-in and returns the process's exit status: with
// `state_asked` whether a shared session is stored (always 0), otherwise the result of signing
// out everywhere (0, or 2 when the sign-out failed).
int run_signin_flags(bool state_asked);

}  // namespace shell
