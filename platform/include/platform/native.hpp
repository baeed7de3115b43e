// The one door to the native webview, for the few WebKitGTK settings an edition makes itself.
// Command code never includes this header.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>

#include "platform/result.hpp"
#include "platform/window.hpp"

namespace platform {

// Queues `fn` to run later on the main thread with the window's WebKitWebView.
// Fails when the event loop has ended; `fn` is skipped when the window is gone by then.
Result<> post_with_webview(const Window& window, std::function<void(WebKitWebView*)> fn);

}  // namespace platform
