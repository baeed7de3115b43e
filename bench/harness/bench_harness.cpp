// The bare floors of any WebKitGTK bridge: one window, one webview, and a script message
// handler with reply whose UI-process side answers at once; with --floor also the cheaper
// path of a bridge on a web process extension, a user message (floor_ext.cpp). Benchmark
// pages measure against them what the same work costs through a real bridge.
//
//   bench_harness [--timeout SECONDS] [--size WxH] [--floor] URL
//
// Page side:
//   window.webkit.messageHandlers.bench.postMessage(value)  -> a promise of the answer: the
//       UTF-8 byte length of a string (read once, as any consumer has to), else true;
//   window.webkit.messageHandlers.done.postMessage(value)   -> prints the value as one line
//       of JSON on standard output and exits with 0;
//   window.benchFloor(value) (with --floor)                  -> a promise of the UTF-8 byte
//       count of a string carried as a user message, read once in the UI process; 0 for any
//       other value.
// Exits with 1 when the page is not done within the time-out (default 300 s) or fails to load.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int g_status = 1;

gboolean bench_cb(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                  gpointer) {
  JSCContext* context = jsc_value_get_context(value);
  JSCValue* answer = nullptr;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    answer = jsc_value_new_number(context, static_cast<double>(std::strlen(text)));
    g_free(text);
  } else {
    answer = jsc_value_new_boolean(context, TRUE);
  }
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

gboolean done_cb(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                 gpointer) {
  char* json = jsc_value_to_json(value, 0);
  std::printf("%s\n", json ? json : "null");
  std::fflush(stdout);
  g_free(json);
  JSCValue* answer = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  g_status = 0;
  gtk_main_quit();
  return TRUE;
}

// The UI-process side of the user-message floor: reads the text once (as the bridge checks
// its UTF-8) and answers its byte count.
gboolean floor_message_cb(WebKitWebView*, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), "bench.floor") != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  guint64 count = 0;
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE_BYTESTRING)) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_variant_get_fixed_array(params, &size, 1));
    if (size && g_utf8_validate_len(data, size, nullptr)) count = size;
  }
  webkit_user_message_send_reply(message, webkit_user_message_new("bench.floor", g_variant_new_uint64(count)));
  return TRUE;
}

gboolean load_failed_cb(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer) {
  std::fprintf(stderr, "bench_harness: %s failed to load: %s\n", uri, error->message);
  gtk_main_quit();
  return TRUE;
}

gboolean timeout_cb(gpointer) {
  std::fprintf(stderr, "bench_harness: the page was not done in time\n");
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: bench_harness [--timeout SECONDS] [--size WxH] [--floor] URL\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  // The same rendering switches as the shell, so that both run alike under Xvfb.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
  gtk_init(&argc, &argv);

  unsigned timeout = 300;
  int width = 800, height = 600;
  const char* url = nullptr;
  bool floor = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
      timeout = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%dx%d", &width, &height) != 2) usage();
    } else if (std::strcmp(argv[i], "--floor") == 0) {
      floor = true;
    } else if (!url && argv[i][0] != '-') {
      url = argv[i];
    } else {
      usage();
    }
  }
  if (!url) usage();

  if (floor) webkit_web_context_set_web_extensions_directory(webkit_web_context_get_default(), BENCH_FLOOR_DIR);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "done", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(bench_cb), nullptr);
  g_signal_connect(content, "script-message-with-reply-received::done", G_CALLBACK(done_cb), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bench harness");
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  g_object_unref(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-failed", G_CALLBACK(load_failed_cb), nullptr);
  if (floor) g_signal_connect(view, "user-message-received", G_CALLBACK(floor_message_cb), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  g_timeout_add_seconds(timeout, timeout_cb, nullptr);
  gtk_main();
  return g_status;
}
