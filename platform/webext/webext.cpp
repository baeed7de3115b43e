// The web process side of the command bridge.
//
// WebKit lets any frame reach a view's script message handlers, and the UI process then sees
// only the top-level address. So the transport lives here instead: it is installed into the
// main frame's main world alone, for one document at a time, and every call carries the
// address of the document that made it, read at the moment of the call. A transport kept by
// an earlier document (or handed to another one) no longer speaks for the frame.
//
// The address alone does not say whose rights a document has: a page that its host serves
// with a sandboxing policy has an opaque origin on that host's address. So every call also
// carries the document's own security origin, read the same way as the address.
//
// The address is the calling document's own URL, not the frame's: once a navigation commits,
// the frame already reports the new address while the leaving document can still run script
// (its timers, pagehide and unload handlers) until the new document replaces it.
//
// The transport is made with JavaScriptCore's C interface rather than its GLib one: only the C
// interface hands over a string's UTF-16 text, and JavaScriptCore's own conversion to UTF-8
// takes about 2.5 ms per MiB, half of what the whole round trip of the same text through a
// bare script message costs.
#include <JavaScriptCore/JavaScript.h>
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf16.hpp"
#include "base/glib.hpp"
#include "protocol.hpp"
#include "utf8.hpp"

namespace {

using loom_webext::event_format;
using loom_webext::event_message;
using loom_webext::invoke_message;
using loom_webext::reply_format;
constexpr const char* bridge_key = "loom-bridge";

std::string g_page_api;  // the page API expression, from the UI process

// Evaluated when the window object is cleared, before any script of the page: the URL getter
// of the DOM bound to the new document, so that no page script can change what it answers.
constexpr const char* document_url_getter =
    "Function.prototype.bind.call("
    "Object.getOwnPropertyDescriptor(Document.prototype, 'URL').get, document)";
// The same for the document's security origin ("null" when opaque), which only the window
// tells: its own accessor, bound to the window while it holds the new document.
constexpr const char* window_origin_getter =
    "Function.prototype.bind.call("
    "Object.getOwnPropertyDescriptor(window, 'origin').get, window)";

// ---- text --------------------------------------------------------------------------------

// A JavaScript string's text as UTF-8.
std::string utf8_of(JSStringRef text) {
  const std::size_t count = JSStringGetLength(text);
  std::string out;
  out.resize_and_overwrite(count * 3, [&](char* data, std::size_t) {
    return loom_webext::utf16_to_utf8_into(JSStringGetCharactersPtr(text), count, data);
  });
  return out;
}

// UTF-8 bytes (a NUL among them is a character like any other) as a JavaScript string; an
// ill-formed sequence becomes U+FFFD.
JSValueRef make_string_of_bytes(JSContextRef ctx, const char* utf8, std::size_t size) {
  std::u16string units;
  units.reserve(size);
  const std::string_view bytes(utf8, size);
  for (std::size_t i = 0; i < bytes.size();) {
    const base::utf8::Step step = base::utf8::decode(bytes, i);
    // Byte by byte: each byte of an ill-formed sequence is a U+FFFD of its own.
    i += step.valid ? step.length : 1;
    const char32_t cp = step.code_point;
    if (cp >= 0x10000) {
      units.push_back(base::utf16::high_of(cp));
      units.push_back(base::utf16::low_of(cp));
    } else {
      units.push_back(static_cast<char16_t>(cp));
    }
  }
  JSStringRef text = JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(units.data()), units.size());
  JSValueRef value = JSValueMakeString(ctx, text);
  JSStringRelease(text);
  return value;
}

// Buffers for the arguments' text of large calls, kept from one call to the next: a buffer of
// several MiB that is mapped afresh for every call costs more in page faults than its text
// costs to write. One call at a time fills a buffer; a call's buffer is free again once its
// message has been sent. At most a few are kept, and none past a cap.
class BufferPool {
 public:
  static constexpr std::size_t pooled_from = 64 * 1024;
  static constexpr std::size_t kept_at_most = 64 * 1024 * 1024;

  struct Buffer {
    char* data;
    std::size_t capacity;
  };

  Buffer* take(std::size_t size) {
    std::lock_guard lock(m_mutex);
    for (std::size_t i = 0; i < m_free.size(); ++i) {
      if (m_free[i]->capacity >= size) {
        Buffer* found = m_free[i];
        m_free.erase(m_free.begin() + static_cast<std::ptrdiff_t>(i));
        return found;
      }
    }
    return new Buffer{static_cast<char*>(g_malloc(size)), size};
  }

  void give(Buffer* buffer) {
    std::lock_guard lock(m_mutex);
    if (buffer->capacity <= kept_at_most && m_free.size() < 2) {
      m_free.push_back(buffer);
      return;
    }
    // Keep the larger ones: the next large call likely needs as much again.
    if (buffer->capacity <= kept_at_most && m_free.front()->capacity < buffer->capacity) std::swap(buffer, m_free.front());
    g_free(buffer->data);
    delete buffer;
  }

 private:
  std::mutex m_mutex;
  std::vector<Buffer*> m_free;
};

BufferPool& buffer_pool() {
  static BufferPool* pool = new BufferPool();  // lives as long as the web process
  return *pool;
}

void give_buffer(gpointer buffer) { buffer_pool().give(static_cast<BufferPool::Buffer*>(buffer)); }

using Head = loom_webext::CallHead;

// A call's message as a byte array of GVariant: the head, then at most `room` bytes of
// arguments, which write(buffer) fills and whose length it returns. Large arrays are written
// into a kept buffer, given back when GVariant no longer needs it.
template <class Write>
GVariant* bytes_written(const Head& head, std::size_t room, Write write) {
  const std::size_t head_size = head.size();
  room += head_size;
  if (room < BufferPool::pooled_from) {
    auto* data = static_cast<char*>(g_malloc(room + 1));
    const std::size_t size = head_size + write(head.write(data));
    return g_variant_new_from_data(G_VARIANT_TYPE_BYTESTRING, data, size, TRUE, g_free, data);
  }
  BufferPool::Buffer* buffer = buffer_pool().take(room);
  const std::size_t size = head_size + write(head.write(buffer->data));
  return g_variant_new_from_data(G_VARIANT_TYPE_BYTESTRING, buffer->data, size, TRUE, give_buffer, buffer);
}

// The message of a call whose arguments are a fixed text.
GVariant* bytes_of_text(const Head& head, std::string_view text) {
  return bytes_written(head, text.size(), [&](char* out) {
    std::memcpy(out, text.data(), text.size());
    return text.size();
  });
}

// The message of a call whose arguments are a JavaScript string's UTF-8 text.
GVariant* bytes_of_string(JSContextRef ctx, const Head& head, JSValueRef value) {
  if (!value || !JSValueIsString(ctx, value)) return nullptr;
  JSStringRef text = JSValueToStringCopy(ctx, value, nullptr);
  if (!text) return nullptr;
  const std::size_t count = JSStringGetLength(text);
  GVariant* bytes = bytes_written(head, count * 3, [&](char* out) {
    return loom_webext::utf16_to_utf8_into(JSStringGetCharactersPtr(text), count, out);
  });
  JSStringRelease(text);
  return bytes;
}

// The JSON text of an object whose members are all strings, given as an array of names and
// one of values (the page API's form of such arguments, which spares a JSON.stringify pass
// over text of several MiB): written straight from the strings' UTF-16, escaped as
// JSON.stringify would, into the call's message. Nullptr when the arrays are not that.
GVariant* bytes_of_string_members(JSContextRef ctx, const Head& head, JSValueRef keys_value, JSValueRef values_value) {
  if (!keys_value || !values_value || !JSValueIsArray(ctx, keys_value) || !JSValueIsArray(ctx, values_value)) {
    return nullptr;
  }
  JSObjectRef keys = JSValueToObject(ctx, keys_value, nullptr);
  JSObjectRef values = JSValueToObject(ctx, values_value, nullptr);
  if (!keys || !values) return nullptr;
  static JSStringRef length_name = JSStringCreateWithUTF8CString("length");  // kept for good
  const double keys_length = JSValueToNumber(ctx, JSObjectGetProperty(ctx, keys, length_name, nullptr), nullptr);
  const double values_length = JSValueToNumber(ctx, JSObjectGetProperty(ctx, values, length_name, nullptr), nullptr);
  if (!(keys_length >= 0 && keys_length <= 4096) || keys_length != values_length) return nullptr;
  if (keys_length == 0) return bytes_of_text(head, "{}");
  const auto count = static_cast<unsigned>(keys_length);
  std::vector<JSStringRef> texts;
  texts.reserve(count * 2);
  std::size_t units = 0;
  bool good = true;
  for (unsigned i = 0; i < count * 2 && good; ++i) {
    JSValueRef item = JSObjectGetPropertyAtIndex(ctx, i % 2 ? values : keys, i / 2, nullptr);
    good = item && JSValueIsString(ctx, item);
    if (!good) break;
    JSStringRef text = JSValueToStringCopy(ctx, item, nullptr);
    good = text != nullptr;
    if (!good) break;
    texts.push_back(text);
    units += JSStringGetLength(text);
  }
  GVariant* bytes = nullptr;
  if (good) {
    // Six bytes per unit at most ("\u001f"), and the quotes, colons, commas and braces.
    bytes = bytes_written(head, units * 6 + count * 6 + 2, [&](char* out) {
      char* o = out;
      *o++ = '{';
      for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i && i % 2 == 0) *o++ = ',';
        *o++ = '"';
        o += loom_webext::utf16_to_json_utf8_into(JSStringGetCharactersPtr(texts[i]), JSStringGetLength(texts[i]), o);
        *o++ = '"';
        if (i % 2 == 0) *o++ = ':';
      }
      *o++ = '}';
      return static_cast<std::size_t>(o - out);
    });
  }
  for (JSStringRef text : texts) JSStringRelease(text);
  return bytes;
}

JSValueRef make_string(JSContextRef ctx, const char* utf8) {
  JSStringRef text = JSStringCreateWithUTF8CString(utf8);
  JSValueRef value = JSValueMakeString(ctx, text);
  JSStringRelease(text);
  return value;
}

JSValueRef evaluate(JSContextRef ctx, const char* script, JSValueRef* exception) {
  JSStringRef source = JSStringCreateWithUTF8CString(script);
  JSValueRef value = JSEvaluateScript(ctx, source, nullptr, nullptr, 1, exception);
  JSStringRelease(source);
  return value;
}

JSObjectRef function_or_null(JSContextRef ctx, JSValueRef value) {
  if (!value || !JSValueIsObject(ctx, value)) return nullptr;
  JSObjectRef object = JSValueToObject(ctx, value, nullptr);
  return object && JSObjectIsFunction(ctx, object) ? object : nullptr;
}

// ---- per page ----------------------------------------------------------------------------

// Per page: the main world's current document.
struct PageBridge {
  guint64 generation = 0;
  JSGlobalContextRef context = nullptr;  // retained
  JSObjectRef dispatch = nullptr;        // protected: the page API's event dispatcher
  JSObjectRef document_url = nullptr;    // protected: the bound URL getter of the document
  JSObjectRef document_origin = nullptr; // protected: the bound origin getter of its window
  // The address and origin that the getters answered last (protected) and their text as
  // sent. Each call still reads both; only when a reading is the same string as the last one
  // is its text not converted again.
  JSValueRef last_url = nullptr;
  std::string last_url_text;
  JSValueRef last_origin = nullptr;
  std::string last_origin_text;
  // The same for the command's name, which a page gives again and again.
  JSValueRef last_name = nullptr;
  std::string last_name_text;
  // Whether the UI process has admitted a listen call of this document. Events that the UI
  // process sent before it saw the window navigate still arrive after the new document has
  // taken over; only a document that may listen at all gets to see them.
  bool listening = false;

  void reset() {
    if (context) {
      if (dispatch) JSValueUnprotect(context, dispatch);
      if (document_url) JSValueUnprotect(context, document_url);
      if (document_origin) JSValueUnprotect(context, document_origin);
      if (last_url) JSValueUnprotect(context, last_url);
      if (last_origin) JSValueUnprotect(context, last_origin);
      if (last_name) JSValueUnprotect(context, last_name);
      JSGlobalContextRelease(context);
    }
    context = nullptr;
    dispatch = nullptr;
    document_url = nullptr;
    document_origin = nullptr;
    last_url = last_origin = last_name = nullptr;
    last_url_text.clear();
    last_origin_text.clear();
    last_name_text.clear();
    listening = false;
  }
  ~PageBridge() { reset(); }
};

// Held by one document's transport function.
struct TransportData {
  GWeakRef page;
  guint64 generation;
};

struct PendingCall {
  JSGlobalContextRef context;  // retained
  JSObjectRef resolve;         // protected
  JSObjectRef reject;          // protected
  // Set for a listen call: the document (by generation) that made it. The page is the
  // reply's source. (A weak reference per call would not do: GObject keeps an object's weak
  // references in a list, so with many calls in flight each one's release costs their number.)
  guint64 generation;
  bool listen;
};

constexpr const char* listen_command = "plugin:event|listen";

void free_bridge(gpointer data) { delete static_cast<PageBridge*>(data); }

GQuark bridge_quark() {
  static const GQuark quark = g_quark_from_static_string(bridge_key);
  return quark;
}

PageBridge* bridge_of(WebKitWebPage* page) {
  return static_cast<PageBridge*>(g_object_get_qdata(G_OBJECT(page), bridge_quark()));
}

// Settles a call's promise with the reply's JSON text read as a value; a text that is no JSON
// is given as it stands.
void settle(JSContextRef ctx, JSObjectRef function, const char* json) {
  JSStringRef text = JSStringCreateWithUTF8CString(json);
  JSValueRef value = JSValueMakeFromJSONString(ctx, text);
  if (!value) value = JSValueMakeString(ctx, text);
  JSStringRelease(text);
  JSObjectCallAsFunction(ctx, function, nullptr, 1, &value, nullptr);
}

void reply_cb(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<PendingCall*>(data);
  base::GErrorSlot error;
  const base::GObjectPtr<WebKitUserMessage> reply(
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, error.out()));
  GVariant* params = reply ? webkit_user_message_get_parameters(reply.get()) : nullptr;
  // (ok, reply's JSON text), read by its children: a format string is parsed anew each time.
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(reply_format))) {
    const base::GVariantPtr ok_value(g_variant_get_child_value(params, 0));
    const base::GVariantPtr text_value(g_variant_get_child_value(params, 1));
    const bool ok = g_variant_get_boolean(ok_value.get());
    if (ok && pending->listen) {
      PageBridge* bridge = bridge_of(WEBKIT_WEB_PAGE(source));
      if (bridge && bridge->generation == pending->generation) bridge->listening = true;
    }
    settle(pending->context, ok ? pending->resolve : pending->reject, g_variant_get_string(text_value.get(), nullptr));
  } else {
    settle(pending->context, pending->reject, "\"the shell did not answer the call\"");
  }
  JSValueUnprotect(pending->context, pending->resolve);
  JSValueUnprotect(pending->context, pending->reject);
  JSGlobalContextRelease(pending->context);
  delete pending;
}

// A promise rejected at once with a text.
JSValueRef rejected_promise(JSContextRef ctx, const char* json, JSValueRef* exception) {
  JSObjectRef resolve = nullptr;
  JSObjectRef reject = nullptr;
  JSObjectRef promise = JSObjectMakeDeferredPromise(ctx, &resolve, &reject, exception);
  if (!promise) return JSValueMakeUndefined(ctx);
  settle(ctx, reject, json);
  return promise;
}

// Converts what `value` is to UTF-8 into `text`, unless it is the same string as `last`, whose
// text `text` already holds; then `value` is the last one. False when it is no string.
bool remember_text(JSContextRef ctx, JSValueRef value, JSValueRef& last, std::string& text) {
  if (!value || !JSValueIsString(ctx, value)) return false;
  if (last && JSValueIsStrictEqual(ctx, value, last)) return true;
  JSStringRef string = JSValueToStringCopy(ctx, value, nullptr);
  if (!string) return false;
  text = utf8_of(string);
  JSStringRelease(string);
  if (last) JSValueUnprotect(ctx, last);
  JSValueProtect(ctx, value);
  last = value;
  return true;
}

// What a getter of the document answers now, as UTF-8 text in `text`.
bool read_text(JSContextRef ctx, JSObjectRef getter, JSValueRef& last, std::string& text) {
  return remember_text(ctx, JSObjectCallAsFunction(ctx, getter, nullptr, 0, nullptr, nullptr), last, text);
}

// transport(command, payload[, names, values]) gives the call's promise: the payload is the
// arguments' JSON text, or null when they are an object of strings given as its names and
// values (see bytes_of_string_members). The call goes to the UI process as one byte array
// (protocol.hpp): the command's name, the address and origin, then the payload's JSON text. Bytes
// spare GVariant's UTF-8 checks of texts: the UI process checks the JSON text as it reads it,
// the address and origin as it takes them, and the name by the access list. The promise
// settles with the reply read as JSON.
JSValueRef transport_call(JSContextRef ctx, JSObjectRef function, JSObjectRef, size_t argc,
                          const JSValueRef argv[], JSValueRef* exception) {
  auto* transport = static_cast<TransportData*>(JSObjectGetPrivate(function));
  if (!transport || argc < 2) return rejected_promise(ctx, "\"malformed command call\"", exception);

  const base::GObjectPtr<WebKitWebPage> page(static_cast<WebKitWebPage*>(g_weak_ref_get(&transport->page)));
  PageBridge* bridge = page ? bridge_of(page.get()) : nullptr;
  // The caller must be this frame's current main-world document.
  if (!bridge || bridge->generation != transport->generation || !bridge->document_url ||
      !bridge->document_origin || JSContextGetGlobalContext(ctx) != bridge->context) {
    return rejected_promise(ctx, "\"the calling document is not the window's current document\"", exception);
  }
  if (!read_text(ctx, bridge->document_url, bridge->last_url, bridge->last_url_text)) {
    return rejected_promise(ctx, "\"the calling document's address could not be read\"", exception);
  }
  if (!read_text(ctx, bridge->document_origin, bridge->last_origin, bridge->last_origin_text)) {
    return rejected_promise(ctx, "\"the calling document's origin could not be read\"", exception);
  }
  JSObjectRef resolve = nullptr;
  JSObjectRef reject = nullptr;
  JSObjectRef promise = JSObjectMakeDeferredPromise(ctx, &resolve, &reject, exception);
  if (!promise) return JSValueMakeUndefined(ctx);
  // The name goes as its bytes, counted: a NUL in it is a character like any other, so the
  // command run is the one the page named. Anything but a string is the empty name.
  if (!remember_text(ctx, argv[0], bridge->last_name, bridge->last_name_text)) {
    if (bridge->last_name) JSValueUnprotect(ctx, bridge->last_name);
    bridge->last_name = nullptr;
    bridge->last_name_text.clear();
  }
  const bool listen = bridge->last_name_text == listen_command;
  const Head head{bridge->last_name_text, bridge->last_url_text, bridge->last_origin_text};
  GVariant* payload = bytes_of_string(ctx, head, argv[1]);
  if (!payload && argc >= 4) payload = bytes_of_string_members(ctx, head, argv[2], argv[3]);
  if (!payload) payload = bytes_of_text(head, "null");
  WebKitUserMessage* message = webkit_user_message_new(invoke_message, payload);

  JSGlobalContextRef global = JSGlobalContextRetain(JSContextGetGlobalContext(ctx));
  JSValueProtect(global, resolve);
  JSValueProtect(global, reject);
  auto* pending = new PendingCall{global, resolve, reject, bridge->generation, listen};
  webkit_web_page_send_message_to_view(page.get(), message, nullptr, reply_cb, pending);
  return promise;
}

// Runs when the collector frees the function: no JavaScript may run here.
void transport_finalize(JSObjectRef function) {
  auto* transport = static_cast<TransportData*>(JSObjectGetPrivate(function));
  if (!transport) return;
  g_weak_ref_clear(&transport->page);
  delete transport;
}

JSClassRef transport_class() {
  static JSClassRef cls = [] {
    JSClassDefinition definition = kJSClassDefinitionEmpty;
    definition.className = "LoomTransport";
    definition.callAsFunction = transport_call;
    definition.finalize = transport_finalize;
    return JSClassCreate(&definition);
  }();
  return cls;
}

void report_exception(JSContextRef ctx, const char* what, JSValueRef exception) {
  if (!exception) return;
  JSStringRef text = JSValueToStringCopy(ctx, exception, nullptr);
  const std::string message = text ? utf8_of(text) : "(no message)";
  if (text) JSStringRelease(text);
  g_printerr("%s: %s\n", what, message.c_str());
}

void window_object_cleared_cb(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  if (!webkit_frame_is_main_frame(frame) || world != webkit_script_world_get_default()) return;
  PageBridge* bridge = bridge_of(page);
  if (!bridge) return;
  bridge->reset();
  ++bridge->generation;
  if (g_page_api.empty()) return;

  // The C interface's handle of the main world; WebKit keeps it for the document's lifetime.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSGlobalContextRef ctx = webkit_frame_get_javascript_context_for_script_world(frame, world);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!ctx) return;
  bridge->context = JSGlobalContextRetain(ctx);

  JSValueRef exception = nullptr;
  bridge->document_url = function_or_null(ctx, evaluate(ctx, document_url_getter, &exception));
  report_exception(ctx, "the document's address cannot be read", exception);
  if (bridge->document_url) JSValueProtect(ctx, bridge->document_url);
  exception = nullptr;
  bridge->document_origin = function_or_null(ctx, evaluate(ctx, window_origin_getter, &exception));
  report_exception(ctx, "the document's origin cannot be read", exception);
  if (bridge->document_origin) JSValueProtect(ctx, bridge->document_origin);

  JSObjectRef transport = JSObjectMake(ctx, transport_class(), new TransportData{{}, bridge->generation});
  g_weak_ref_init(&static_cast<TransportData*>(JSObjectGetPrivate(transport))->page, page);

  exception = nullptr;
  JSObjectRef factory = function_or_null(ctx, evaluate(ctx, g_page_api.c_str(), &exception));
  JSValueRef dispatch = nullptr;
  if (factory && !exception) {
    JSValueRef args[1] = {transport};
    dispatch = JSObjectCallAsFunction(ctx, factory, nullptr, 1, args, &exception);
  }
  report_exception(ctx, "the page API failed to install", exception);
  bridge->dispatch = function_or_null(ctx, dispatch);
  if (bridge->dispatch) JSValueProtect(ctx, bridge->dispatch);
}

gboolean page_message_cb(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), event_message) != 0) return FALSE;
  PageBridge* bridge = bridge_of(page);
  GVariant* params = webkit_user_message_get_parameters(message);
  // (event, payload): the event's name as bytes, so that a NUL in it does not cut it short
  // and hand the event to the listeners of another name.
  if (!bridge || !bridge->dispatch || !bridge->listening || !params ||
      !g_variant_is_of_type(params, G_VARIANT_TYPE(event_format))) {
    return TRUE;
  }
  GVariant* raw_name = nullptr;
  const char* payload = nullptr;
  g_variant_get(params, "(@ay&s)", &raw_name, &payload);
  const base::GVariantPtr name_bytes(raw_name);
  gsize name_size = 0;
  const auto* name = static_cast<const char*>(g_variant_get_fixed_array(name_bytes.get(), &name_size, 1));
  JSValueRef args[2] = {make_string_of_bytes(bridge->context, name ? name : "", name ? name_size : 0),
                        make_string(bridge->context, payload)};
  JSObjectCallAsFunction(bridge->context, bridge->dispatch, nullptr, 2, args, nullptr);
  return TRUE;
}

void page_created_cb(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_object_set_qdata_full(G_OBJECT(page), bridge_quark(), new PageBridge(), free_bridge);
  g_signal_connect(page, "user-message-received", G_CALLBACK(page_message_cb), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* user_data) {
  // WebKit's own buffers for the messages among them.
  loom_webext::keep_large_buffers_mapped();
  if (user_data && g_variant_is_of_type(const_cast<GVariant*>(user_data), G_VARIANT_TYPE("(s)"))) {
    const char* script = nullptr;
    g_variant_get(const_cast<GVariant*>(user_data), "(&s)", &script);
    g_page_api = script ? script : "";
  }
  g_signal_connect(extension, "page-created", G_CALLBACK(page_created_cb), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(window_object_cleared_cb), nullptr);
}
