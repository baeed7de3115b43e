// The app scheme serves the packed front-end files. The root is the placeholder page, and a
// path without an entry falls back to it too, as single-page front ends expect.
#include <gio/gio.h>

#include "internal.hpp"

namespace platform::detail {
namespace {

constexpr std::string_view fallback_key = "/index.html";

// Goes by the ending of the key alone, and case counts: "/LOGO.PNG" is served as
// application/octet-stream.
const char* media_type(std::string_view key) {
  auto ends = [&](std::string_view suffix) {
    return key.size() >= suffix.size() && key.substr(key.size() - suffix.size()) == suffix;
  };
  if (ends(".html") || ends(".htm")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/vnd.microsoft.icon";
  if (ends(".wasm")) return "application/wasm";
  return "application/octet-stream";
}

// Answers one request: decodes the path, fetches the asset and hands WebKit the body with its
// type. `data` is the bare AppState pointer given at registration.
void app_scheme_cb(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<AppState*>(data);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  // Asset keys are unescaped, so "/a%20b.js" looks up "/a b.js". A malformed escape gives null,
  // which becomes the empty path and so the index page.
  const base::GCharPtr decoded(raw_path ? g_uri_unescape_string(raw_path, nullptr) : nullptr);
  std::string path = decoded ? decoded.get() : "";

  std::string key = path.empty() || path == "/" ? std::string(fallback_key)
                    : path.front() == '/'        ? path
                                                 : "/" + path;
  auto bytes = app->context.assets ? app->context.assets->fetch(key) : std::nullopt;
  if (!bytes && key != fallback_key) {
    // The key changes along with the bytes, because media_type() reads it below: "/settings/view"
    // without an entry is answered with the index page as text/html.
    key = fallback_key;
    bytes = app->context.assets ? app->context.assets->fetch(key) : std::nullopt;
  }
  // Reached when there are no assets at all or the index page itself is missing.
  if (!bytes) {
    const base::GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  const auto size = static_cast<gint64>(bytes->size());
  // g_bytes_new() copies the data, so the stream can be read after `bytes` is gone.
  const base::GBytesPtr body(g_bytes_new(bytes->data(), bytes->size()));
  const GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(body.get()));
  const GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_content_type(response.get(), media_type(key));
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_app_scheme(AppState& app) {
  const std::string scheme(app_scheme);
  // WebKit keeps the plain address of `app` without owning it, so AppState must live as long as
  // the context can serve requests. The context must already be created.
  webkit_web_context_register_uri_scheme(app.web_context, scheme.c_str(), app_scheme_cb, &app,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(app.web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  // Registered as local, the scheme cannot be linked to or loaded by pages of non-local schemes
  // such as https; registered as secure, it does not count as insecure content.
  webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());
}

}  // namespace platform::detail
