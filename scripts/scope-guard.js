// Scope guard: keeps a window on its own panel.
//
// When a page load lands on the platform's launcher entry page on the window's own origin, or
// on a page that the launcher led to, the window goes back to its start address. A loop
// breaker stops after a few bounces in a row, so that a start address which itself ends up on
// the launcher cannot bounce for ever.
//
// Runs at document start in the page's main world, after the desktop bridge. Everything lives
// in this function so that the page sees no names of ours besides the two globals below.
;(function () {
  "use strict";

  var w = window;

  // A second copy in the same document must not count the same landing twice.
  if (w.__OM_SCOPE_GUARD__) {
    return;
  }
  w.__OM_SCOPE_GUARD__ = true;

  // Taken now, so that the exposed target function keeps using the engine's own parser even
  // if the page replaces these globals later.
  var NativeURL = w.URL;
  var NativeJSON = JSON;
  var NativeDate = Date;

  var PANEL_PREFIX = "/app/";
  var BROWSER_PANEL = "/app/browser";
  var KEEP_PARAMS = ["auth", "next", "redirect", "share", "ormel_sso", "signin", "login", "ticket"];
  var BOUNCE_KEY = "ormel.scope.bounce";
  var BOUNCE_LIMIT = 3;
  var BOUNCE_WINDOW_MS = 15000;
  var FALLBACK_PARAM = "omb";
  var FALLBACK_LIMIT = 2;
  var FALLBACK_PATTERN = /[?&]omb=([0-9]+)/;
  var OWN_PANEL_PATTERN = /^\/app\/([^\/]+)/;

  function isLauncherEntry(path) {
    return path === "" || path === "/" || path === "/index.html" ||
      path === "/index.htm" || path === "/home";
  }

  function parseUrl(text) {
    try {
      return new NativeURL(text);
    } catch (e) {
      return null;
    }
  }

  // Origins compare as the parser serialises them: scheme, host and port.
  function sameOrigin(a, b) {
    return a.origin === b.origin;
  }

  function hasKeepParam(url) {
    var params = url.searchParams;
    for (var i = 0; i < KEEP_PARAMS.length; i++) {
      if (params.has(KEEP_PARAMS[i])) {
        return true;
      }
    }
    return false;
  }

  // Where the window must go back to, or "" to leave it where it is. Pure: it reads no storage
  // and no page state and does not navigate, so the page may call it freely.
  function scopeTarget(start, here, referrer) {
    var startUrl = parseUrl(start);
    var hereUrl = parseUrl(here);
    if (!startUrl || !hereUrl) {
      return "";
    }
    // Another host is not our concern.
    if (!sameOrigin(hereUrl, startUrl)) {
      return "";
    }
    var panel = OWN_PANEL_PATTERN.exec(startUrl.pathname);
    if (!panel) {
      return "";
    }
    var ownPanel = PANEL_PREFIX + panel[1];
    // The browser panel shows the launcher on purpose.
    if (ownPanel === BROWSER_PANEL) {
      return "";
    }
    var path = hereUrl.pathname;
    if (path === ownPanel || path.indexOf(ownPanel + "/") === 0) {
      return "";
    }
    // Sign-in and hand-off addresses pass through the launcher and must be left to finish.
    if (hasKeepParam(hereUrl)) {
      return "";
    }
    if (isLauncherEntry(path)) {
      return startUrl.href;
    }
    if (typeof referrer === "string" && referrer !== "") {
      var referrerUrl = parseUrl(referrer);
      if (referrerUrl && sameOrigin(referrerUrl, startUrl) && isLauncherEntry(referrerUrl.pathname)) {
        return startUrl.href;
      }
    }
    return "";
  }

  w.__omScopeTarget = scopeTarget;

  function readReferrer() {
    try {
      var referrer = w.document.referrer;
      return typeof referrer === "string" ? referrer : "";
    } catch (e) {
      return "";
    }
  }

  // Without session storage the bounce count travels in the address instead.
  function bounceThroughAddress(here, target) {
    try {
      var found = FALLBACK_PATTERN.exec(here);
      var seen = found ? parseInt(found[1], 10) | 0 : 0;
      if (seen >= FALLBACK_LIMIT) {
        return;
      }
      var next = new NativeURL(target);
      next.searchParams.set(FALLBACK_PARAM, String(seen + 1));
      w.location.replace(next.href);
    } catch (e) {
      // Stay where we are.
    }
  }

  function run() {
    if (w.top !== w) {
      return;
    }
    var start = w.__OM_PANEL_URL;
    if (typeof start !== "string" || start === "") {
      return;
    }
    var here = w.location.href;
    var target = scopeTarget(start, here, readReferrer());
    if (!target) {
      return;
    }

    try {
      var now = NativeDate.now();
      var count = 0;
      var storage = w.sessionStorage;
      var stored = storage.getItem(BOUNCE_KEY);
      if (stored) {
        // Text that is not JSON throws here and sends us to the address fallback.
        var record = NativeJSON.parse(stored);
        if (record !== null && typeof record === "object" &&
            typeof record.t === "number" && now - record.t < BOUNCE_WINDOW_MS &&
            typeof record.n === "number") {
          count = record.n | 0;
        }
      }
      if (count >= BOUNCE_LIMIT) {
        return;
      }
      storage.setItem(BOUNCE_KEY, NativeJSON.stringify({ n: count + 1, t: now }));
    } catch (e) {
      bounceThroughAddress(here, target);
      return;
    }
    // Replace, never push: going back must not return to the launcher.
    w.location.replace(target);
  }

  try {
    run();
  } catch (e) {
    // The guard never disturbs the page.
  }
})();
