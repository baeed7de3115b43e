// The web process side of the command bridge.
//
// WebKit lets any frame reach a view's script message handlers, and the UI process then sees
// only the top-level address. So the transport lives here instead: it is installed into the
// main frame's main world alone, for one document at a time, and every call carries the
// address of the document that made it, read at the moment of the call. A transport kept by
// an earlier document (or handed to another one) no longer speaks for the frame.
//
// The address is the calling document's own URL, not the frame's: once a navigation commits,
// the frame already reports the new address while the leaving document can still run script
// (its timers, pagehide and unload handlers) until the new document replaces it.
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <string>

namespace {

constexpr const char* invoke_message = "loom.invoke";
constexpr const char* event_message = "loom.event";
constexpr const char* bridge_key = "loom-bridge";

std::string g_page_api;  // the page API expression, from the UI process

// Per page: the main world's current document.
struct PageBridge {
  guint64 generation = 0;
  JSCContext* context = nullptr;  // owned reference
  JSCValue* dispatch = nullptr;   // owned reference
  WebKitFrame* main_frame = nullptr;  // owned reference

  void reset() {
    g_clear_object(&dispatch);
    g_clear_object(&context);
  }
  ~PageBridge() {
    reset();
    g_clear_object(&main_frame);
  }
};

struct TransportData {
  GWeakRef page;
  guint64 generation;
  // The URL getter of the DOM bound to this transport's document, taken before any script of
  // the page ran, so that no page script can change what it answers.
  JSCValue* document_url = nullptr;  // owned reference
};

// Evaluated when the window object is cleared, before any script of the page.
constexpr const char* document_url_getter =
    "Function.prototype.bind.call("
    "Object.getOwnPropertyDescriptor(Document.prototype, 'URL').get, document)";

struct PendingCall {
  JSCValue* resolve;
  JSCValue* reject;
};

void free_bridge(gpointer data) { delete static_cast<PageBridge*>(data); }

void free_transport(gpointer data) {
  auto* transport = static_cast<TransportData*>(data);
  g_weak_ref_clear(&transport->page);
  g_clear_object(&transport->document_url);
  delete transport;
}

PageBridge* bridge_of(WebKitWebPage* page) {
  return static_cast<PageBridge*>(g_object_get_data(G_OBJECT(page), bridge_key));
}

void settle(JSCValue* callback, const char* json_text) {
  JSCValue* result = jsc_value_function_call(callback, G_TYPE_STRING, json_text, G_TYPE_NONE);
  if (result) g_object_unref(result);
}

void reply_cb(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<PendingCall*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  GVariant* params = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(bs)"))) {
    gboolean ok = FALSE;
    const char* text = nullptr;
    g_variant_get(params, "(b&s)", &ok, &text);
    settle(ok ? pending->resolve : pending->reject, text);
  } else {
    settle(pending->reject, "\"the shell did not answer the call\"");
  }
  if (error) g_error_free(error);
  if (reply) g_object_unref(reply);
  g_object_unref(pending->resolve);
  g_object_unref(pending->reject);
  delete pending;
}

// The call goes to the UI process as (command, address, payload): the payload is the JSON text
// as a byte array, taken over from JavaScriptCore's conversion without another copy and
// without GVariant's UTF-8 check of a text; the UI process checks it as it reads the JSON.
void transport_cb(const char* command, JSCValue* payload, JSCValue* resolve, JSCValue* reject,
                  gpointer data) {
  auto* transport = static_cast<TransportData*>(data);
  auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&transport->page));
  PageBridge* bridge = page ? bridge_of(page) : nullptr;
  // The caller must be this frame's current main-world document.
  if (!bridge || bridge->generation != transport->generation ||
      jsc_context_get_current() != bridge->context) {
    settle(reject, "\"the calling document is not the window's current document\"");
    if (page) g_object_unref(page);
    return;
  }
  JSCValue* url_value = transport->document_url
                           ? jsc_value_function_call(transport->document_url, G_TYPE_NONE)
                           : nullptr;
  char* address = url_value && jsc_value_is_string(url_value) ? jsc_value_to_string(url_value)
                                                              : nullptr;
  if (url_value) g_object_unref(url_value);
  if (jsc_context_get_exception(bridge->context)) jsc_context_clear_exception(bridge->context);
  if (!address) {
    settle(reject, "\"the calling document's address could not be read\"");
    g_object_unref(page);
    return;
  }
  char* payload_text = jsc_value_is_string(payload) ? jsc_value_to_string(payload) : g_strdup("null");
  const gsize payload_size = std::strlen(payload_text);
  GVariant* payload_bytes = g_variant_new_from_data(G_VARIANT_TYPE_BYTESTRING, payload_text,
                                                    payload_size, TRUE, g_free, payload_text);
  // A name always arrives as valid UTF-8 from the page API; anything else is made valid here
  // rather than dropped, so that the refusal can still name it.
  char* name = g_utf8_make_valid(command ? command : "", -1);
  WebKitUserMessage* message = webkit_user_message_new(
      invoke_message, g_variant_new("(ss@ay)", name, address, payload_bytes));
  g_free(name);
  g_free(address);
  auto* pending = new PendingCall{JSC_VALUE(g_object_ref(resolve)), JSC_VALUE(g_object_ref(reject))};
  webkit_web_page_send_message_to_view(page, message, nullptr, reply_cb, pending);
  g_object_unref(page);
}

void window_object_cleared_cb(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  if (!webkit_frame_is_main_frame(frame) || world != webkit_script_world_get_default()) return;
  PageBridge* bridge = bridge_of(page);
  if (!bridge) return;
  bridge->reset();
  ++bridge->generation;
  if (bridge->main_frame != frame) {
    g_clear_object(&bridge->main_frame);
    bridge->main_frame = WEBKIT_FRAME(g_object_ref(frame));
  }
  if (g_page_api.empty()) return;

  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  auto* transport_data = new TransportData{{}, bridge->generation, nullptr};
  g_weak_ref_init(&transport_data->page, page);
  JSCValue* getter = jsc_context_evaluate(context, document_url_getter, -1);
  if (getter && jsc_value_is_function(getter)) {
    transport_data->document_url = getter;
  } else if (getter) {
    g_object_unref(getter);
  }
  if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
  JSCValue* transport = jsc_value_new_function(
      context, nullptr, G_CALLBACK(transport_cb), transport_data, free_transport, G_TYPE_NONE, 4,
      G_TYPE_STRING, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  JSCValue* factory = jsc_context_evaluate(context, g_page_api.c_str(), -1);
  JSCValue* dispatch = factory && jsc_value_is_function(factory)
                           ? jsc_value_function_call(factory, JSC_TYPE_VALUE, transport, G_TYPE_NONE)
                           : nullptr;
  if (JSCException* exception = jsc_context_get_exception(context)) {
    g_printerr("the page API failed to install: %s\n", jsc_exception_get_message(exception));
    jsc_context_clear_exception(context);
  }
  bridge->context = context;  // takes the reference
  bridge->dispatch = dispatch && jsc_value_is_function(dispatch) ? dispatch : nullptr;
  if (dispatch && !bridge->dispatch) g_object_unref(dispatch);
  if (factory) g_object_unref(factory);
  g_object_unref(transport);
}

gboolean page_message_cb(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), event_message) != 0) return FALSE;
  PageBridge* bridge = bridge_of(page);
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!bridge || !bridge->dispatch || !params ||
      !g_variant_is_of_type(params, G_VARIANT_TYPE("(ss)"))) {
    return TRUE;
  }
  const char* event = nullptr;
  const char* payload = nullptr;
  g_variant_get(params, "(&s&s)", &event, &payload);
  JSCValue* result = jsc_value_function_call(bridge->dispatch, G_TYPE_STRING, event, G_TYPE_STRING,
                                             payload, G_TYPE_NONE);
  if (result) g_object_unref(result);
  return TRUE;
}

void page_created_cb(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_object_set_data_full(G_OBJECT(page), bridge_key, new PageBridge(), free_bridge);
  g_signal_connect(page, "user-message-received", G_CALLBACK(page_message_cb), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* user_data) {
  if (user_data && g_variant_is_of_type(const_cast<GVariant*>(user_data), G_VARIANT_TYPE("(s)"))) {
    const char* script = nullptr;
    g_variant_get(const_cast<GVariant*>(user_data), "(&s)", &script);
    g_page_api = script ? script : "";
  }
  g_signal_connect(extension, "page-created", G_CALLBACK(page_created_cb), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(window_object_cleared_cb), nullptr);
}
