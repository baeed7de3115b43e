#include "setup.hpp"

#include <cstdlib>

#include <webkit2/webkit2.h>

#include <base/fatal.hpp>
#include <platform/native.hpp>
#include <platform/url.hpp>

#include <shared_signin/switch.hpp>

#include "../signin/watcher.hpp"
#include "handoff.hpp"
#include "locale.hpp"
#include "quote.hpp"
#include "update.hpp"

namespace shell {
namespace embedded {
extern const std::string_view page_script;
}

std::string_view injected_page_script() { return embedded::page_script; }

std::string build_init_script(std::string_view start_address, std::string_view boot_lang,
                              std::string_view page_script) {
  std::string script = "window.__OM_PANEL_URL=";
  script += debug_quote(start_address);
  script += ";\nwindow.__OM_BOOT_LANG=";
  script += debug_quote(boot_lang);
  script += ";\n";
  script += page_script;
  return script;
}

bool permission_allowed(bool is_geolocation_or_user_media, std::optional<std::string_view> page_host,
                        const std::optional<std::string>& host) {
  return is_geolocation_or_user_media && page_host && host && *page_host == *host;
}

namespace {

void enable_media_settings(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  if (!settings) return;
  webkit_settings_set_enable_webrtc(settings, TRUE);
  webkit_settings_set_enable_media_stream(settings, TRUE);
#ifdef QUILLET_TEST_MOCK_CAPTURE
  // Test builds only (the CMake option QUILLET_TESTS): a machine without a camera or a
  // microphone never raises a user-media permission request, so the e2e suite asks for
  // WebKit's fake devices to see the permission policy answer one. The shipped program has
  // no such switch; a page cannot reach the environment.
  if (const char* mock = std::getenv("ORMEL_TEST_MOCK_CAPTURE"); mock && std::string_view(mock) == "1") {
    webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  }
#endif
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                               gpointer data) {
  const auto* host = static_cast<const std::optional<std::string>*>(data);
  std::optional<platform::Url> page;
  if (const char* uri = webkit_web_view_get_uri(view)) page = platform::Url::parse(uri);
  std::optional<std::string_view> page_host;
  if (page && page->has_host()) page_host = page->hostname();

  const GType type = G_OBJECT_TYPE(request);
  const bool media = g_type_is_a(type, webkit_geolocation_permission_request_get_type()) ||
                     g_type_is_a(type, webkit_user_media_permission_request_get_type());
  if (permission_allowed(media, page_host, *host)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;  // answered: WebKit's default handling must not run
}

void drop_permission_host(gpointer data, GClosure*) {
  delete static_cast<std::optional<std::string>*>(data);
}

void connect_permission_request(WebKitWebView* view, std::optional<std::string> host) {
  g_signal_connect_data(view, "permission-request", G_CALLBACK(on_permission_request),
                        new std::optional<std::string>(std::move(host)), drop_permission_host,
                        static_cast<GConnectFlags>(0));
}

bool begins_with_http(std::string_view address) { return address.substr(0, 4) == "http"; }

}  // namespace

platform::Result<> setup_shell(const ShellStart& start, platform::App& app) {
  app.manage(std::make_shared<UpdateSlot>());

  const std::string address = try_session_handoff(start.start_address);

  std::optional<platform::WindowContent> content;
  if (begins_with_http(address)) {
    auto url = platform::Url::parse(address);
    if (!url) base::fatal("invalid start address");
    content = platform::WindowContent::external(std::move(*url));
  } else {
    content = platform::WindowContent::app_asset("index.html");
  }

  const std::string script =
      build_init_script(start.start_address, boot_language(), injected_page_script());
  auto window = platform::WindowBuilder(app, "main", std::move(*content))
                    .title(start.title)
                    .inner_size(1280, 800)
                    .min_inner_size(480, 360)
                    .maximized(true)
                    .visible(true)
                    .initialization_script(script)
                    .build();
  if (!window) return platform::fail(window.error());

  (void)platform::post_with_webview(*window, enable_media_settings);

  if (begins_with_http(start.start_address)) {
    std::optional<std::string> host;
    if (auto parsed = platform::Url::parse(start.start_address); parsed && parsed->has_host()) {
      host = std::string(parsed->hostname());
    }
    (void)platform::post_with_webview(*window, [host](WebKitWebView* view) {
      connect_permission_request(view, host);
    });
  }

  // The watchers get the start address, never the hand-off address: it is the sign-in wall.
  if (signin::shared_signin_enabled()) start_signed_out_watchers(*window, start.start_address);
  return {};
}

}  // namespace shell
