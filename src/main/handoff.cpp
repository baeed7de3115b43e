#include "handoff.hpp"

#include <expected>

#include <shared_signin/lock.hpp>
#include <shared_signin/net.hpp>
#include <shared_signin/record.hpp>
#include <shared_signin/store.hpp>
#include <shared_signin/switch.hpp>
#include <shared_signin/url.hpp>

#include "../signin/log.hpp"
#include "../signin/marker_seen.hpp"

namespace shell {

std::string_view start_reason_text(StartReason reason) {
  switch (reason) {
    case StartReason::NoRecord:
      return "no-record";
    case StartReason::Refused:
      return "refused";
    case StartReason::Offline:
      return "offline";
    case StartReason::Busy:
      return "busy";
    case StartReason::NoVault:
      break;
  }
  return "no-vault";
}

namespace {

// The session hand-off proper, under the device lock. The lock guard is released when this
// returns, before the caller logs.
std::expected<std::string, StartReason> hand_off(const signin::SharedSigninStore& store,
                                                 std::string_view start_address) {
  auto lock = signin::acquire_device_lock(store.dir, store.lock_timeout);
  if (!lock) return std::unexpected(StartReason::Busy);

  auto loaded = signin::load_shared_record(store);
  if (!loaded) return std::unexpected(StartReason::NoVault);
  if (!loaded->has_value()) return std::unexpected(StartReason::NoRecord);
  const signin::SharedRecord& record = **loaded;

  auto refreshed = signin::refresh_session(store.client, record.refresh_token);
  if (!refreshed) {
    if (refreshed.error() == signin::SsoErrorKind::Refused) {
      // The platform no longer knows this session: nobody should try it again. The marker is
      // left alone, so sibling shells keep their pages and only find no record later.
      (void)signin::forget_shared_secret(store);
      return std::unexpected(StartReason::Refused);
    }
    return std::unexpected(StartReason::Offline);
  }

  // The refresh token has rotated: the old one is spent, so the new one is stored before
  // anything else can fail.
  auto rotated = signin::new_shared_record(record.user_id, refreshed->refresh_token);
  if (!rotated) return std::unexpected(StartReason::NoVault);
  if (!signin::store_shared_secret(store, signin::shared_record_to_json(*rotated))) {
    return std::unexpected(StartReason::NoVault);
  }

  auto ticket = signin::mint_ticket(store.client, refreshed->token);
  if (!ticket) {
    if (ticket.error() == signin::SsoErrorKind::Refused) {
      (void)signin::forget_shared_secret(store);
      return std::unexpected(StartReason::Refused);
    }
    return std::unexpected(StartReason::Offline);
  }
  return signin::session_handoff_url(*ticket, signin::next_path(start_address));
}

}  // namespace

std::string try_session_handoff(std::string_view start_address) {
  if (!signin::shared_signin_enabled()) {
    log_signin("start: off");
    return std::string(start_address);
  }

  const signin::SharedSigninStore store = signin::make_signin_store(signin::signin_dir());
  // Sign-outs made before this start are not news to this process: its page starts without
  // the session anyway. The watchers react only to later ones.
  last_seen_signed_out_at.exchange(signin::read_signed_out_at(store.dir));

  auto address = hand_off(store, start_address);
  if (!address) {
    std::string line = "start: own sign-in (";
    line += start_reason_text(address.error());
    line += ")";
    log_signin(line);
    return std::string(start_address);
  }
  log_signin("start: shared session → ticket hand-off");
  return std::move(*address);
}

}  // namespace shell
