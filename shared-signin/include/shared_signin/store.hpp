// The context of a sign-in operation and the shared record in the desktop secret store.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "shared_signin/net.hpp"
#include "shared_signin/record.hpp"

namespace signin {

// The service name and user name under which the shared record is kept. Every shell of the
// platform uses the same pair.
struct SecretStoreIds {
  std::string service;
  std::string user;
};

SecretStoreIds secret_store_ids();

inline constexpr std::chrono::seconds lock_timeout{3};

// The longest one secret-store operation (load, store or forget) may take. A holder of the
// device lock makes at most two of them and two 8 s platform calls (the start-up hand-off:
// load, refresh, store, ticket), 18 s in all, which keeps it clear of the 20 s after which
// other shells break its lock as stale.
inline constexpr std::chrono::milliseconds store_time_limit{1000};

// Everything one sign-in operation needs; built afresh for each operation and dropped at its end.
struct SharedSigninStore {
  SecretStoreIds ids;
  std::filesystem::path dir;
  std::chrono::nanoseconds lock_timeout;
  HttpClient client;
};

// Builds the context for `dir` (from signin_dir): the secret-store ids, then the HTTPS client,
// with the 3 s lock time-out.
SharedSigninStore make_signin_store(std::filesystem::path dir);

// The secret-store item of (service, user name). Opening it contacts nothing.
class SecretEntry {
 public:
  const std::string& service() const noexcept { return m_service; }
  const std::string& user() const noexcept { return m_user; }

 private:
  friend std::expected<SecretEntry, std::string> open_secret_entry(const SharedSigninStore&);
  SecretEntry(std::string service, std::string user)
      : m_service(std::move(service)), m_user(std::move(user)) {}
  std::string m_service;
  std::string m_user;
};

std::expected<SecretEntry, std::string> open_secret_entry(const SharedSigninStore& store);

// The operations below block on D-Bus for at most store_time_limit and never start an unlock
// prompt: a locked item or collection, like a store that does not answer in time, is an error.

// Sets the item's secret to `text`, replacing any earlier one. Blocks on D-Bus.
std::expected<void, std::string> store_shared_secret(const SharedSigninStore& store,
                                                     std::string_view text);

// Deletes the item; an item that does not exist counts as deleted. Blocks on D-Bus.
std::expected<void, std::string> forget_shared_secret(const SharedSigninStore& store);

// The stored record: nothing when there is no item or its secret is not a valid record, the
// secret store's error text when it cannot be read. Blocks on D-Bus.
std::expected<std::optional<SharedRecord>, std::string> load_shared_record(
    const SharedSigninStore& store);

}  // namespace signin
