// The bare floor of a bridge built on a web process extension, loaded by bench_harness
// --floor: `window.benchFloor(value)` sends a string as one user message (its UTF-8 text as
// bytes) to the UI process, which answers the byte count at once; the promise resolves with
// that count. Any other value sends no text. Nothing else stands between the page and the UI
// process: no access check, no JSON, no per-document bookkeeping.
#include <JavaScriptCore/JavaScript.h>
#include <webkit2/webkit-web-extension.h>

#include "../../platform/webext/utf8.hpp"

namespace {

struct Pending {
  JSGlobalContextRef context;
  JSObjectRef resolve;
};

void reply_cb(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  WebKitUserMessage* reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr);
  GVariant* params = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  double count = -1;
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE_UINT64)) {
    count = static_cast<double>(g_variant_get_uint64(params));
  }
  JSValueRef arg = JSValueMakeNumber(pending->context, count);
  JSObjectCallAsFunction(pending->context, pending->resolve, nullptr, 1, &arg, nullptr);
  if (reply) g_object_unref(reply);
  JSValueUnprotect(pending->context, pending->resolve);
  JSGlobalContextRelease(pending->context);
  delete pending;
}

JSValueRef floor_call(JSContextRef ctx, JSObjectRef function, JSObjectRef, size_t argc,
                      const JSValueRef argv[], JSValueRef* exception) {
  auto* page = static_cast<WebKitWebPage*>(JSObjectGetPrivate(function));
  JSObjectRef resolve = nullptr;
  JSObjectRef promise = JSObjectMakeDeferredPromise(ctx, &resolve, nullptr, exception);
  if (!promise || !page) return JSValueMakeUndefined(ctx);
  GVariant* bytes = nullptr;
  if (argc >= 1 && JSValueIsString(ctx, argv[0])) {
    JSStringRef text = JSValueToStringCopy(ctx, argv[0], nullptr);
    gsize size = 0;
    char* utf8 = loom_webext::utf16_to_utf8(JSStringGetCharactersPtr(text), JSStringGetLength(text), &size);
    JSStringRelease(text);
    bytes = g_variant_new_from_data(G_VARIANT_TYPE_BYTESTRING, utf8, size, TRUE, g_free, utf8);
  } else {
    bytes = g_variant_new_from_data(G_VARIANT_TYPE_BYTESTRING, "", 0, TRUE, nullptr, nullptr);
  }
  JSGlobalContextRef global = JSGlobalContextRetain(JSContextGetGlobalContext(ctx));
  JSValueProtect(global, resolve);
  webkit_web_page_send_message_to_view(page, webkit_user_message_new("bench.floor", bytes), nullptr,
                                       reply_cb, new Pending{global, resolve});
  return promise;
}

JSClassRef floor_class() {
  static JSClassRef cls = [] {
    JSClassDefinition definition = kJSClassDefinitionEmpty;
    definition.className = "BenchFloor";
    definition.callAsFunction = floor_call;
    return JSClassCreate(&definition);
  }();
  return cls;
}

void window_object_cleared_cb(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSGlobalContextRef ctx = webkit_frame_get_javascript_context_for_script_world(frame, world);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!ctx) return;
  // The page outlives every document of its frame.
  JSObjectRef function = JSObjectMake(ctx, floor_class(), page);
  JSStringRef name = JSStringCreateWithUTF8CString("benchFloor");
  JSObjectSetProperty(ctx, JSContextGetGlobalObject(ctx), name, function, kJSPropertyAttributeNone, nullptr);
  JSStringRelease(name);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(window_object_cleared_cb), nullptr);
}
