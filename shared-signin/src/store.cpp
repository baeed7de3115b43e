#include "shared_signin/store.hpp"

#include <libsecret/secret.h>

#include <memory>

#include "shared_signin/settings.hpp"

namespace signin {
namespace {

constexpr const char* shared_user = "shared";

struct ErrorDeleter {
  void operator()(GError* error) const noexcept { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

struct HashTableDeleter {
  void operator()(GHashTable* table) const noexcept { g_hash_table_unref(table); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableDeleter>;

struct ValueDeleter {
  void operator()(SecretValue* value) const noexcept { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueDeleter>;

struct ItemListDeleter {
  void operator()(GList* items) const noexcept { g_list_free_full(items, g_object_unref); }
};
using ItemListPtr = std::unique_ptr<GList, ItemListDeleter>;

// Collects a GError into an owned holder and hands its message over as the error text.
class ErrorSlot {
 public:
  GError** out() noexcept { return &m_raw; }
  bool failed() const noexcept { return m_raw != nullptr; }
  std::string take_message() {
    ErrorPtr error(std::exchange(m_raw, nullptr));
    return error ? std::string(error->message) : std::string("secret store failure");
  }
  ~ErrorSlot() {
    if (m_raw != nullptr) g_error_free(m_raw);
  }

 private:
  GError* m_raw = nullptr;
};

// Items are found by the attributes service and username alone, whatever schema name another
// client stored them under, so that every shell of the platform reads and writes the same item.
const SecretSchema* shared_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.freedesktop.Secret.Generic";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0].name = "service";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    s.attributes[1].name = "username";
    s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

AttributesPtr entry_attributes(const SecretEntry& entry) {
  return AttributesPtr(secret_attributes_build(shared_schema(), "service", entry.service().c_str(),
                                               "username", entry.user().c_str(), nullptr));
}

ValuePtr text_value(std::string_view text) {
  return ValuePtr(secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
}

}  // namespace

SecretStoreIds secret_store_ids() {
  return {std::string(settings::secret_service), shared_user};
}

SharedSigninStore make_signin_store(std::filesystem::path dir) {
  SecretStoreIds ids = secret_store_ids();
  HttpClient client = sso_http_client();
  return SharedSigninStore{std::move(ids), std::move(dir), lock_timeout, std::move(client)};
}

std::expected<SecretEntry, std::string> open_secret_entry(const SharedSigninStore& store) {
  if (store.ids.service.empty() || store.ids.user.empty()) {
    return std::unexpected(std::string("secret-store service and user name must not be empty"));
  }
  return SecretEntry(store.ids.service, store.ids.user);
}

std::expected<void, std::string> store_shared_secret(const SharedSigninStore& store,
                                                     std::string_view text) {
  auto entry = open_secret_entry(store);
  if (!entry) return std::unexpected(entry.error());
  const AttributesPtr attributes = entry_attributes(*entry);
  const ValuePtr value = text_value(text);

  // An item that already exists, ours or another client's, gets the new secret in place.
  ErrorSlot error;
  const ItemListPtr items(secret_service_search_sync(
      nullptr, shared_schema(), attributes.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), nullptr, error.out()));
  if (error.failed()) return std::unexpected(error.take_message());
  if (items) {
    for (GList* node = items.get(); node != nullptr; node = node->next) {
      if (!secret_item_set_secret_sync(SECRET_ITEM(node->data), value.get(), nullptr, error.out())) {
        return std::unexpected(error.take_message());
      }
    }
    return {};
  }

  const std::string label = "Shared sign-in (" + entry->service() + ")";
  if (!secret_password_storev_binary_sync(shared_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                          label.c_str(), value.get(), nullptr, error.out())) {
    return std::unexpected(error.take_message());
  }
  return {};
}

std::expected<void, std::string> forget_shared_secret(const SharedSigninStore& store) {
  auto entry = open_secret_entry(store);
  if (!entry) return std::unexpected(entry.error());
  const AttributesPtr attributes = entry_attributes(*entry);
  ErrorSlot error;
  // False without an error means that there was nothing to delete, which is fine.
  secret_password_clearv_sync(shared_schema(), attributes.get(), nullptr, error.out());
  if (error.failed()) return std::unexpected(error.take_message());
  return {};
}

std::expected<std::optional<SharedRecord>, std::string> load_shared_record(
    const SharedSigninStore& store) {
  auto entry = open_secret_entry(store);
  if (!entry) return std::unexpected(entry.error());
  const AttributesPtr attributes = entry_attributes(*entry);
  ErrorSlot error;
  // Read as bytes: a secret that is not text is a damaged record, not a store failure.
  const ValuePtr value(secret_password_lookupv_binary_sync(shared_schema(), attributes.get(), nullptr,
                                                           error.out()));
  if (error.failed()) return std::unexpected(error.take_message());
  if (!value) return std::optional<SharedRecord>{};
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  return shared_record_from_json(std::string_view(data, length));
}

}  // namespace signin
