// The environment switch for shared sign-in.
#pragma once

namespace signin {

// Reads ORMEL_SHARED_SIGNIN at every call: only the value "0" (white space around it
// allowed) switches shared sign-in off. Unset, empty, any other value or bytes that are not
// UTF-8 leave it on.
bool shared_signin_enabled();

}  // namespace signin
