// Desktop bridge: answers the panel's "ormel.tts.*" messages with the desktop's native speech
// and marks the page as running inside the desktop shell.
//
// Runs at document start in the page's main world, before any script of the page, and is
// appended to the window's start-up script right before the scope guard. Everything lives in
// this function so that the page sees no names of ours besides the two marks below.
;(function () {
  "use strict";

  var w = window;

  // A second copy in the same document (the start-up script injected twice) must not add a
  // second listener, or every speak message would be spoken twice.
  if (w.__ORMEL_DESKTOP_BRIDGE_INSTALLED__) {
    return;
  }
  w.__ORMEL_DESKTOP_BRIDGE_INSTALLED__ = true;
  w.__ORMEL_DESKTOP__ = true;

  // The domain under which the platform's hosts lie; the build writes it in.
  var PLATFORM_DOMAIN = "@PLATFORM_DOMAIN@";

  // Counted in UTF-16 code units, the units of the page's strings.
  var MAX_TEXT = 400;
  var DEFAULT_LANG = "fa-IR";
  var DEFAULT_RATE = 1.0;
  var TYPE_PREFIX = "ormel.tts.";

  // Taken now, before the page's own scripts can replace them.
  var NativeURL = w.URL;
  var NativePromise = Promise;

  var nativeTtsProbed = false;
  var nativeTtsAvailable = false;

  function ignore() {}

  // The platform's page API is looked up at every call: it may be installed after us, and a
  // missing API simply means no native speech in this document.
  function invoke(command, args) {
    try {
      var api = w.__LOOM__;
      if (!api || typeof api.invoke !== "function") {
        return undefined;
      }
      return api.invoke(command, args);
    } catch (e) {
      return undefined;
    }
  }

  // Speak and stop are fire-and-forget: a refused call or a missing speech program must not
  // surface as an unhandled rejection in the page.
  function invokeAndForget(command, args) {
    var pending = invoke(command, args);
    try {
      if (pending && typeof pending.then === "function") {
        pending.then(ignore, ignore);
      }
    } catch (e) {
      // Nothing to report.
    }
  }

  function endsWith(text, suffix) {
    return text.length >= suffix.length &&
      text.substring(text.length - suffix.length) === suffix;
  }

  // Only the hostname decides: panel frames on any of the platform's hosts, and local
  // development servers, may talk to the bridge whatever their scheme or port.
  function isTrustedOrigin(origin) {
    if (typeof origin !== "string") {
      return false;
    }
    var own;
    try {
      own = w.location.origin;
    } catch (e) {
      own = undefined;
    }
    if (origin === own) {
      return true;
    }
    var host;
    try {
      host = new NativeURL(origin).hostname;
    } catch (e) {
      return false;
    }
    return host === PLATFORM_DOMAIN ||
      endsWith(host, "." + PLATFORM_DOMAIN) ||
      host === "localhost" ||
      host === "127.0.0.1";
  }

  // Asks the native side once per document. A question still in flight counts as "no" for
  // every other message, and a "no" is kept for the life of the document.
  function probeNativeTts() {
    if (nativeTtsProbed) {
      return NativePromise.resolve(nativeTtsAvailable);
    }
    nativeTtsProbed = true;
    var pending = invoke("tts_available", {});
    return new NativePromise(function (resolve) {
      function answer(yes) {
        nativeTtsAvailable = yes;
        resolve(yes);
      }
      try {
        if (!pending || typeof pending.then !== "function") {
          answer(false);
          return;
        }
        pending.then(function (value) {
          answer(!!value);
        }, function () {
          answer(false);
        });
      } catch (e) {
        answer(false);
      }
    });
  }

  function postPong(event) {
    try {
      var target = event.source || w;
      var targetOrigin = event.origin === "null" ? "*" : event.origin;
      target.postMessage({ type: "ormel.tts.pong" }, targetOrigin);
    } catch (e) {
      // A window that went away or refuses the message gets no answer.
    }
  }

  function onSpeak(data) {
    // Cut first, then trim: leading blanks count toward the limit.
    var text = typeof data.text === "string" ? data.text.slice(0, MAX_TEXT).trim() : "";
    if (!text) {
      return;
    }
    var lang = typeof data.lang === "string" ? data.lang : DEFAULT_LANG;
    var rate = data.rate;
    if (!(typeof rate === "number" && rate > 0 && rate <= 2)) {
      rate = DEFAULT_RATE;
    }
    probeNativeTts().then(function (available) {
      if (available) {
        invokeAndForget("tts_speak", { text: text, lang: lang, rate: rate });
      }
    });
  }

  function onMessage(event) {
    var data = event ? event.data : undefined;
    // The type test comes first, so foreign traffic is dropped whatever its origin.
    if (!data || typeof data.type !== "string" || data.type.indexOf(TYPE_PREFIX) !== 0) {
      return;
    }
    if (!isTrustedOrigin(event.origin)) {
      return;
    }
    switch (data.type) {
      case "ormel.tts.speak":
        onSpeak(data);
        break;
      case "ormel.tts.stop":
        // Nothing can be speaking unless the probe said yes, so a stop never asks.
        if (nativeTtsAvailable) {
          invokeAndForget("tts_stop", {});
        }
        break;
      case "ormel.tts.ping":
        probeNativeTts().then(function (available) {
          if (available) {
            postPong(event);
          }
        });
        break;
      default:
        // Our own pong comes back here when the ping came from this window.
        break;
    }
  }

  w.addEventListener("message", onMessage);
})();
