// The UI-process side of the command bridge.
//
// Pages reach native code only through the web process extension (webext/), which installs
// the transport into the main frame's main world and reads the calling document's address at
// the moment of each call. Here that address, not the view's, decides the access check: a
// view's address can belong to another document than the caller (a sub-frame, or a document
// the window has navigated away from). The address is only trusted for a document whose
// security origin is the address's own: one with an opaque origin (a page served with a
// sandboxing policy) or any other origin has none of that address's rights.
#include "internal.hpp"
#include "core_commands.hpp"
#include "../webext/protocol.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace platform::detail {
namespace {

using loom_webext::event_format;
using loom_webext::event_message;
using loom_webext::invoke_message;
using loom_webext::reply_format;
using loom_webext::reply_message;

class UserMessageChannel final : public Responder::Channel {
 public:
  explicit UserMessageChannel(WebKitUserMessage* message)
      : m_message(WEBKIT_USER_MESSAGE(g_object_ref(message))) {}

  void send(bool ok, std::string json_text) override {
    if (!g_utf8_validate(json_text.data(), static_cast<gssize>(json_text.size()), nullptr)) {
      json_text = "\"the reply was not valid UTF-8\"";
      ok = false;
    }
    // A GVariant text ends at its first NUL (JSON text has none of its own).
    const std::size_t size = std::min(json_text.size(), std::strlen(json_text.c_str()));
    // (bs) written in its serialised form: the boolean's byte, then the text and its NUL; the
    // last member of a tuple needs no offset. This spares a format string parsed per reply.
    auto* data = static_cast<char*>(g_malloc(size + 2));
    data[0] = ok ? 1 : 0;
    std::memcpy(data + 1, json_text.data(), size);
    data[size + 1] = '\0';
    GVariant* params = g_variant_new_from_data(G_VARIANT_TYPE(reply_format), data, size + 2, TRUE, g_free, data);
    WebKitUserMessage* reply = webkit_user_message_new(reply_message, params);
    webkit_user_message_send_reply(m_message.get(), reply);  // takes the floating reply
  }

 private:
  GObjectPtr<WebKitUserMessage> m_message;
};

void handle_invoke(AppState& app, const std::shared_ptr<WindowState>& window,
                   WebKitUserMessage* message) {
  GVariant* params = webkit_user_message_get_parameters(message);
  Responder responder(track_in_flight(*window, std::make_unique<UserMessageChannel>(message)));
  // One byte array (protocol.hpp). The name may hold any byte, a NUL included; the JSON
  // text is checked as UTF-8 while it is read.
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE_BYTESTRING)) {
    responder.reject("malformed command call");
    return;
  }
  gsize message_size = 0;
  const auto* message_data = static_cast<const char*>(g_variant_get_fixed_array(params, &message_size, 1));
  const auto read = loom_webext::read_call_message(
      std::string_view(message_data ? message_data : "", message_data ? message_size : 0));
  if (!read) {
    responder.reject("malformed command call");
    return;
  }
  // The address and origin are texts: one that is not UTF-8 or holds a NUL is no text, and
  // is taken as empty (an address that parses to nothing).
  auto text = [](std::string_view bytes) {
    const bool good = bytes.find('\0') == std::string_view::npos &&
                      g_utf8_validate_len(bytes.data(), bytes.size(), nullptr);
    return good ? bytes : std::string_view();
  };
  const std::string_view address = text(read->head.address);
  const std::string_view origin = text(read->head.origin);
  // Only the access list's own keys are admitted, and a refusal's reply is written with any
  // ill-formed UTF-8 replaced, so the name needs no check of its own here.
  const std::string command(read->head.name);
  const std::string_view payload_text = read->arguments;

  // An address that does not parse is no page the access list can admit. The page's calls
  // come with the same address and origin time after time: what they were found to be is kept
  // for the next call with the same two texts.
  auto& checked = window->last_page;
  if (!checked || checked->address != address || checked->origin != origin) {
    auto parsed = Url::parse(address);
    checked.emplace(WindowState::CheckedPage{std::string(address), std::string(origin), std::move(parsed), false});
    checked->trusted = checked->url && is_address_origin(*checked->url, origin);
  }
  if (!checked->trusted) {
    responder.reject(command_not_allowed_text(command));
    return;
  }
  std::optional<Url> page_url = checked->url;
  const PageContext page = page_url->scheme() == app_scheme ? PageContext::local()
                                                            : PageContext::remote(*page_url);
  // Every window holds one webview under its own label.
  if (!app.context.access) {
    responder.reject(command_not_allowed_text(command));
    return;
  }
  auto admitted = app.context.access->admit(command, window->label, window->label, page);
  if (!admitted) {
    responder.reject(admitted.error());
    return;
  }

  auto payload = parse_payload(payload_text);
  if (!payload) {
    responder.reject(payload.error());
    return;
  }

  Invoke call{command, Window(window), nullptr, std::move(*page_url), std::move(*payload),
              std::move(responder), std::string(origin)};
  call.app_state = window->app.lock();
  const std::string name = call.command;
  if (name.starts_with("plugin:")) {
    run_core_command(app, std::move(call));
    return;
  }
  if (!app.handler) {
    call.responder.reject(command_not_found_text(name));
    return;
  }
  // The handler consumes the call either way; keep a way to answer when it does not know it.
  Responder fallback = call.responder;
  if (!app.handler(std::move(call))) fallback.reject(command_not_found_text(name));
}

gboolean user_message_cb(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  auto* window = static_cast<WindowState*>(data);
  auto app = window->app.lock();
  if (!app) return FALSE;
  if (g_strcmp0(webkit_user_message_get_name(message), invoke_message) != 0) return FALSE;
  auto found = app->windows.find(window->label);
  if (found == app->windows.end()) return FALSE;
  handle_invoke(*app, found->second, message);
  return TRUE;
}

void load_changed_cb(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document has none of the old one's listeners.
  if (event == WEBKIT_LOAD_COMMITTED) handle_page_listener_reset(*static_cast<WindowState*>(data));
}

}  // namespace

void connect_bridge(AppState&, const std::shared_ptr<WindowState>& window) {
  assert_main_thread();
  static std::once_flag heap_tuned;
  std::call_once(heap_tuned, loom_webext::keep_large_buffers_mapped);
  // The transport speaks for the document that the web process extension last installed it
  // in. A document brought back from the back/forward cache is not installed again, so its
  // calls would all be refused; going back loads the page afresh instead.
  webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(window->view), FALSE);
  g_signal_connect(window->view, "user-message-received", G_CALLBACK(user_message_cb),
                   window.get());
  g_signal_connect(window->view, "load-changed", G_CALLBACK(load_changed_cb), window.get());
}

void handle_page_listener_reset(WindowState& window) {
  assert_main_thread();
  window.page_listeners.clear();
}

void add_page_listener(WindowState& window, std::string event, std::uint64_t id) {
  assert_main_thread();
  window.page_listeners.emplace(std::move(event), id);
}

void remove_page_listener(WindowState& window, const std::string& event, std::optional<std::uint64_t> id) {
  assert_main_thread();
  auto& listeners = window.page_listeners;
  auto found = id ? listeners.find(std::pair(event, *id)) : listeners.lower_bound(std::pair(event, std::uint64_t{0}));
  if (found != listeners.end() && found->first == event) listeners.erase(found);
}

bool has_page_listener(const WindowState& window, std::string_view event) {
  auto found = window.page_listeners.lower_bound(std::pair(std::string(event), std::uint64_t{0}));
  return found != window.page_listeners.end() && found->first == event;
}

void send_event_to_page(WindowState& window, std::string_view event, const std::string& payload) {
  assert_main_thread();
  if (!window.view) return;
  if (!has_page_listener(window, event)) return;
  // The name goes as bytes: a text of GVariant would end at a NUL, and the page would hand the
  // event to the listeners of the name's first part.
  GVariant* name_bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, event.data(), event.size(), 1);
  WebKitUserMessage* message = webkit_user_message_new(
      event_message, g_variant_new("(@ays)", name_bytes, payload.c_str()));
  webkit_web_view_send_message_to_page(window.view, message, nullptr, nullptr, nullptr);
}

}  // namespace platform::detail
