#include "shared_signin/store.hpp"

#include <libsecret/secret.h>

#include <chrono>
#include <memory>
#include <utility>

#include "base/glib.hpp"
#include "base/result.hpp"
#include "shared_signin/settings.hpp"

namespace signin {
namespace {

constexpr const char* shared_user = "shared";

using AttributesPtr = base::GHashTablePtr;
using ValuePtr = std::unique_ptr<SecretValue, base::GFree<secret_value_unref>>;

void free_item_list(GList* items) { g_list_free_full(items, g_object_unref); }
using ItemListPtr = std::unique_ptr<GList, base::GFree<free_item_list>>;

constexpr const char* store_failure_text = "secret store failure";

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

constexpr const char* locked_text = "the secret store's collection is locked";
constexpr const char* timed_out_text = "the secret store did not answer in time";

// The reply of one asynchronous call. Heap-held: a call that does not answer even after it
// was cancelled keeps it, so that a late reply never writes into freed memory.
struct Pending {
  GAsyncResult* result = nullptr;
  bool timer_fired = false;
  ~Pending() {
    if (result != nullptr) g_object_unref(result);
  }
};

void on_reply(GObject*, GAsyncResult* result, gpointer data) {
  static_cast<Pending*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
}

gboolean on_timer(gpointer data) {
  static_cast<Pending*>(data)->timer_fired = true;
  return G_SOURCE_REMOVE;
}

// One secret-store operation, bounded as a whole by store_time_limit. Its calls are the
// client's asynchronous ones; their replies come to a main context of this operation's own,
// which it runs only while it waits, so the operation works on any thread (the main thread
// included) without a loop of the caller's. At the deadline the outstanding call is
// cancelled and the operation fails: a store that is stopped, or that waits on a prompt,
// cannot hold a caller, and with it the device lock, for longer.
class StoreCall {
 public:
  StoreCall()
      : m_context(g_main_context_new()),
        m_cancellable(g_cancellable_new()),
        m_deadline(std::chrono::steady_clock::now() + store_time_limit) {
    g_main_context_push_thread_default(m_context);
  }
  StoreCall(const StoreCall&) = delete;
  StoreCall& operator=(const StoreCall&) = delete;
  ~StoreCall() {
    // Objects made during the call are gone by now; whatever they left queued goes with the
    // context.
    g_main_context_pop_thread_default(m_context);
    g_object_unref(m_cancellable);
    g_main_context_unref(m_context);
  }

  GCancellable* cancellable() const noexcept { return m_cancellable; }

  // Starts a call with `start(callback, data)` and waits for its reply. Without one before
  // the deadline, the call is cancelled and the result is the time-out text.
  template <class Start>
  std::expected<base::GObjectPtr<GAsyncResult>, std::string> run(Start start) {
    auto pending = std::make_unique<Pending>();
    start(&on_reply, pending.get());
    if (!wait_for(*pending, m_deadline)) {
      g_cancellable_cancel(m_cancellable);
      // A cancelled call answers at once with its cancellation; should it not, its reply slot
      // is left to it.
      if (!wait_for(*pending, std::chrono::steady_clock::now() + std::chrono::milliseconds(200))) {
        (void)pending.release();
      }
      return std::unexpected(std::string(timed_out_text));
    }
    return base::GObjectPtr<GAsyncResult>(std::exchange(pending->result, nullptr));
  }

 private:
  bool wait_for(Pending& pending, std::chrono::steady_clock::time_point until) {
    while (pending.result == nullptr) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pending.timer_fired = false;
      GSource* timer = g_timeout_source_new(static_cast<guint>(left.count()));
      g_source_set_callback(timer, on_timer, &pending, nullptr);
      g_source_attach(timer, m_context);
      while (pending.result == nullptr && !pending.timer_fired) g_main_context_iteration(m_context, TRUE);
      g_source_destroy(timer);
      g_source_unref(timer);
    }
    return true;
  }

  GMainContext* m_context;
  GCancellable* m_cancellable;
  std::chrono::steady_clock::time_point m_deadline;
};

// A client of its own for this operation: nothing of it outlives the operation, and no other
// thread's calls share its state.
std::expected<base::GObjectPtr<SecretService>, std::string> open_service(StoreCall& call) {
  auto reply = call.run([&](GAsyncReadyCallback done, gpointer data) {
    secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, call.cancellable(), done, data);
  });
  if (!reply) return std::unexpected(reply.error());
  base::GErrorSlot error;
  base::GObjectPtr<SecretService> service(secret_service_open_finish(reply->get(), error.out()));
  if (!service) return std::unexpected(error.message(store_failure_text));
  return service;
}

// Every item of (service, user name) in any collection, locked or not. No search here asks
// for an unlock: a locked item is reported, and the caller fails with the locked text.
std::expected<ItemListPtr, std::string> find_items(StoreCall& call, SecretService* service,
                                                   const SecretEntry& entry, bool load_secrets) {
  const AttributesPtr attributes = entry_attributes(entry);
  const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL |
                                                    (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
  auto reply = call.run([&](GAsyncReadyCallback done, gpointer data) {
    secret_service_search(service, shared_schema(), attributes.get(), flags, call.cancellable(), done, data);
  });
  if (!reply) return std::unexpected(reply.error());
  base::GErrorSlot error;
  ItemListPtr items(secret_service_search_finish(service, reply->get(), error.out()));
  if (error) return std::unexpected(error.message(store_failure_text));
  return items;
}

bool any_locked(const ItemListPtr& items) {
  for (GList* node = items.get(); node != nullptr; node = node->next) {
    if (secret_item_get_locked(SECRET_ITEM(node->data))) return true;
  }
  return false;
}

// Makes the item in the default collection. A locked or missing default collection is an
// error: unlocking or creating one needs a prompt, which these operations never start.
std::expected<void, std::string> create_item(StoreCall& call, SecretService* service,
                                             const SecretEntry& entry, SecretValue* value) {
  auto found = call.run([&](GAsyncReadyCallback done, gpointer data) {
    secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                call.cancellable(), done, data);
  });
  if (!found) return std::unexpected(found.error());
  base::GErrorSlot error;
  base::GObjectPtr<SecretCollection> collection(secret_collection_for_alias_finish(found->get(), error.out()));
  if (error) return std::unexpected(error.message(store_failure_text));
  if (!collection) return std::unexpected(std::string("the secret store has no default collection"));
  if (secret_collection_get_locked(collection.get())) return std::unexpected(std::string(locked_text));

  const AttributesPtr attributes = entry_attributes(entry);
  const std::string label = "Shared sign-in (" + entry.service() + ")";
  auto created = call.run([&](GAsyncReadyCallback done, gpointer data) {
    secret_item_create(collection.get(), shared_schema(), attributes.get(), label.c_str(), value,
                       SECRET_ITEM_CREATE_REPLACE, call.cancellable(), done, data);
  });
  if (!created) return std::unexpected(created.error());
  base::GObjectPtr<SecretItem> item(secret_item_create_finish(created->get(), error.out()));
  if (!item) return std::unexpected(error.message(store_failure_text));
  return {};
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
  ASSIGN_OR_RETURN(const SecretEntry entry, open_secret_entry(store));
  const ValuePtr value = text_value(text);
  StoreCall call;
  ASSIGN_OR_RETURN(const base::GObjectPtr<SecretService> service, open_service(call));
  ASSIGN_OR_RETURN(const ItemListPtr items, find_items(call, service.get(), entry, false));
  if (!items) return create_item(call, service.get(), entry, value.get());
  if (any_locked(items)) return std::unexpected(std::string(locked_text));

  // An item that already exists, ours or another client's, gets the new secret in place.
  for (GList* node = items.get(); node != nullptr; node = node->next) {
    SecretItem* item = SECRET_ITEM(node->data);
    auto reply = call.run([&](GAsyncReadyCallback done, gpointer data) {
      secret_item_set_secret(item, value.get(), call.cancellable(), done, data);
    });
    if (!reply) return std::unexpected(reply.error());
    base::GErrorSlot error;
    if (!secret_item_set_secret_finish(item, reply->get(), error.out())) {
      return std::unexpected(error.message(store_failure_text));
    }
  }
  return {};
}

std::expected<void, std::string> forget_shared_secret(const SharedSigninStore& store) {
  ASSIGN_OR_RETURN(const SecretEntry entry, open_secret_entry(store));
  StoreCall call;
  ASSIGN_OR_RETURN(const base::GObjectPtr<SecretService> service, open_service(call));
  ASSIGN_OR_RETURN(const ItemListPtr items, find_items(call, service.get(), entry, false));
  // Nothing to delete is fine; a locked item cannot be deleted without a prompt.
  if (any_locked(items)) return std::unexpected(std::string(locked_text));
  for (GList* node = items.get(); node != nullptr; node = node->next) {
    SecretItem* item = SECRET_ITEM(node->data);
    auto reply = call.run([&](GAsyncReadyCallback done, gpointer data) {
      secret_item_delete(item, call.cancellable(), done, data);
    });
    if (!reply) return std::unexpected(reply.error());
    base::GErrorSlot error;
    if (!secret_item_delete_finish(item, reply->get(), error.out())) {
      return std::unexpected(error.message(store_failure_text));
    }
  }
  return {};
}

std::expected<std::optional<SharedRecord>, std::string> load_shared_record(
    const SharedSigninStore& store) {
  ASSIGN_OR_RETURN(const SecretEntry entry, open_secret_entry(store));
  StoreCall call;
  ASSIGN_OR_RETURN(const base::GObjectPtr<SecretService> service, open_service(call));
  ASSIGN_OR_RETURN(const ItemListPtr items, find_items(call, service.get(), entry, true));
  if (!items) return std::optional<SharedRecord>{};
  // A locked item may hold the record: the store cannot be read, which is not "no record".
  if (any_locked(items)) return std::unexpected(std::string(locked_text));
  const ValuePtr value(secret_item_get_secret(SECRET_ITEM(items.get()->data)));
  if (!value) return std::unexpected(std::string("the secret store gave no secret"));
  // Read as bytes: a secret that is not text is a damaged record, not a store failure.
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  return shared_record_from_json(std::string_view(data, length));
}

}  // namespace signin
