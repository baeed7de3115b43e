// What this process knows of the signed-out marker. Shared by the start-up hand-off, the
// sign-in commands and the watcher; it needs no window, so the window-less parts can use it.
#pragma once

#include <atomic>
#include <cstdint>

namespace shell {

// The largest marker value this process has acted on or caused itself. Written by the start-up
// hand-off, by `ormel_signin_forget_here` and by the watcher's check; read by the check.
extern std::atomic<std::int64_t> last_seen_signed_out_at;

// Sign-outs that this process's own `ormel_signin_forget_here` has started and whose marker it
// has not taken into `last_seen_signed_out_at` yet. The marker moves inside the sign-out and
// the value is taken only after it, so while one is under way the checks hold off: the marker
// they would see is this window's own, and acting on it would show the wall over the panel
// that the command itself loads.
extern std::atomic<int> own_sign_outs_under_way;

}  // namespace shell
