#include "shared_signin/signout.hpp"

#include "shared_signin/lock.hpp"

namespace signin {

std::expected<bool, SigninError> sign_out_everywhere(const SharedSigninStore& store) {
  // The guard is dropped on every return below, which removes the lock file.
  auto lock = acquire_device_lock(store.dir, store.lock_timeout);
  if (!lock) return std::unexpected(SigninError::busy());

  auto loaded = load_shared_record(store);
  if (!loaded) return std::unexpected(SigninError::no_vault());
  const bool had_record = loaded->has_value();

  // The platform hears of it while the token is still stored; a failed or refused logout
  // still signs out here.
  if (had_record) logout_everywhere(store.client, (*loaded)->refresh_token);

  if (!forget_shared_secret(store)) return std::unexpected(SigninError::no_vault());

  // Only now that the record is gone may the other shells react. A marker that did not grow
  // leaves them signed in, so the sign-out did not reach them: that is no success.
  if (!bump_signed_out_at(store.dir)) return std::unexpected(SigninError::no_marker());
  return had_record;
}

}  // namespace signin
