#include "commands.hpp"

#include <exception>
#include <future>
#include <optional>

#include <edition/edition_settings.hpp>
#include <platform/invoke.hpp>
#include <platform/runtime.hpp>
#include <platform/url.hpp>
#include <shared_signin/lock.hpp>
#include <shared_signin/net.hpp>
#include <shared_signin/store.hpp>
#include <shared_signin/switch.hpp>
#include <shared_signin/text.hpp>

#include "log.hpp"
#include "watcher.hpp"

namespace shell {
namespace {

using signin::SigninError;
using SigninResult = std::expected<bool, SigninError>;

constexpr const char* not_own_page = "no";
constexpr const char* worker_failed = "worker";

SigninError from_sso(signin::SsoErrorKind kind) {
  switch (kind) {
    case signin::SsoErrorKind::Refused:
      return SigninError::refused();
    case signin::SsoErrorKind::Unavailable:
      return SigninError::code("unavailable");
    case signin::SsoErrorKind::BadReply:
      break;
  }
  return SigninError::code("bad-reply");
}

// Turns a client session into the shared record and stores it. The caller holds the lock.
SigninResult store_session(const signin::SharedSigninStore& store,
                           const signin::ClientSession& session) {
  // The session's access token belongs to the page; only the refresh side is shared.
  auto record = signin::new_shared_record(session.user_id, session.refresh_token);
  if (!record) return std::unexpected(SigninError::no_vault());
  if (!signin::store_shared_secret(store, signin::shared_record_to_json(*record))) {
    return std::unexpected(SigninError::no_vault());
  }
  return true;
}

// The exchange of a ticket for a session and its storing, under the device lock. The ticket is
// the page's own (share), or minted here from the page's access token (mint). The lock guard
// is dropped on return, so the lock is free before the caller writes its log line.
SigninResult adopt_under_lock(const std::filesystem::path& dir,
                              std::optional<std::string_view> access, std::string_view given_ticket) {
  const signin::SharedSigninStore store = signin::make_signin_store(dir);
  auto lock = signin::acquire_device_lock(store.dir, store.lock_timeout);
  if (!lock) return std::unexpected(SigninError::busy());

  std::string ticket(given_ticket);
  if (access) {
    auto minted = signin::mint_ticket(store.client, *access);
    if (!minted) return std::unexpected(from_sso(minted.error()));
    ticket = std::move(*minted);
  }
  auto session = signin::exchange_ticket(store.client, ticket);
  if (!session) return std::unexpected(from_sso(session.error()));
  return store_session(store, *session);
}

SigninResult logged(std::string_view what, std::string_view success, SigninResult result) {
  std::string line(what);
  line += ": ";
  line += result ? success : std::string_view(result.error().code_text());
  log_signin(line);
  return result;
}

// The reply of a finished blocking body. A body that did not complete (it threw) is "worker".
SigninReply body_reply(std::future<SigninResult>& done) {
  SigninResult result;
  try {
    result = done.get();
  } catch (...) {
    return platform::fail(worker_failed);
  }
  if (!result) return platform::fail(result.error().code_text());
  return *result;
}

// For calls whose reply is the body's own.
SigninReply as_is(const platform::Invoke&, SigninReply reply) { return reply; }

// Runs a blocking body on the run time's blocking pool and answers the call once it has
// ended, with `finish` given the body's reply first. The calling task ends at once: no
// worker waits for the body, so slow sign-in calls never hold up other commands' tasks.
template <class F, class Finish = decltype(&as_is)>
void await_blocking(platform::Invoke call, F&& body, Finish finish = as_is) {
  platform::Runtime::get().spawn_blocking_then(
      std::forward<F>(body),
      [call = std::move(call), finish = std::move(finish)](std::future<SigninResult> done) mutable {
        call.responder.reply(finish(call, body_reply(done)));
      });
}

// The common part of both forget commands.
template <class Finish>
void forget_shared_signin(platform::Invoke call, Finish finish) {
  if (!signin::shared_signin_enabled()) {
    call.responder.reply(finish(call, SigninReply(false)));
    return;
  }
  await_blocking(std::move(call), [dir = signin::signin_dir()] { return signin_forget_task(dir); },
                 std::move(finish));
}

}  // namespace

SigninResult signin_mint_task(const std::filesystem::path& dir, std::string access) {
  const std::string_view trimmed = signin::trim_white_space(access);
  if (trimmed.empty()) return logged("mint", {}, std::unexpected(SigninError::code("bad-token")));
  return logged("mint", "shared record written", adopt_under_lock(dir, trimmed, {}));
}

SigninResult signin_share_task(const std::filesystem::path& dir, std::string ticket) {
  const std::string_view trimmed = signin::trim_white_space(ticket);
  if (trimmed.empty()) return logged("adopt", {}, std::unexpected(SigninError::code("bad-ticket")));
  return logged("adopt", "shared record written", adopt_under_lock(dir, std::nullopt, trimmed));
}

SigninResult signin_forget_task(const std::filesystem::path& dir) {
  SigninResult result = [&] {
    const signin::SharedSigninStore store = signin::make_signin_store(dir);
    return signin::sign_out_everywhere(store);
  }();
  std::string line = "forget: ";
  if (!result) {
    line += result.error().code_text();
  } else {
    line += *result ? "record removed" : "no record";
  }
  log_signin(line);
  return result;
}

SigninReply ormel_signin_state(const platform::Invoke&, bool own_page) {
  if (!own_page) return platform::fail(not_own_page);
  bool signed_in = false;
  if (signin::shared_signin_enabled()) {
    const signin::SharedSigninStore store = signin::make_signin_store(signin::signin_dir());
    const auto loaded = signin::load_shared_record(store);
    signed_in = loaded && loaded->has_value();
  }
  return nlohmann::json{{"signed_in", signed_in}};
}

void ormel_signin_mint(platform::Invoke call, bool own_page) {
  auto access = platform::args::text(call, "access");
  if (!access) return call.responder.reply(platform::fail(access.error()));
  if (!own_page) return call.responder.reply(platform::fail(not_own_page));
  if (!signin::shared_signin_enabled()) return call.responder.reply(false);
  await_blocking(std::move(call), [dir = signin::signin_dir(), access = std::move(*access)]() mutable {
    return signin_mint_task(dir, std::move(access));
  });
}

void ormel_signin_share(platform::Invoke call, bool own_page) {
  auto ticket = platform::args::text(call, "ticket");
  if (!ticket) return call.responder.reply(platform::fail(ticket.error()));
  if (!own_page) return call.responder.reply(platform::fail(not_own_page));
  if (!signin::shared_signin_enabled()) return call.responder.reply(false);
  await_blocking(std::move(call), [dir = signin::signin_dir(), ticket = std::move(*ticket)]() mutable {
    return signin_share_task(dir, std::move(ticket));
  });
}

// No own-page check: forgetting a session is never harmful, so any admitted window may ask.
void ormel_signin_forget(platform::Invoke call) {
  forget_shared_signin(std::move(call), as_is);
}

void ormel_signin_forget_here(platform::Invoke call, bool own_page) {
  if (!own_page) return call.responder.reply(platform::fail(not_own_page));
  own_sign_outs_under_way.fetch_add(1);
  forget_shared_signin(std::move(call), [](const platform::Invoke& done, SigninReply result) {
    // The marker just moved because of this very window; its own watcher must not react.
    if (result) last_seen_signed_out_at.exchange(signin::read_signed_out_at(signin::signin_dir()));
    own_sign_outs_under_way.fetch_sub(1);
    if (!result) return result;
    log_signin("forget: this app clears its cookies now");
    platform::Window window = done.window;
    (void)window.clear_all_browsing_data();
    if (auto panel = platform::Url::parse(settings::panel_address)) (void)window.navigate(*panel);
    return result;
  });
}

}  // namespace shell
