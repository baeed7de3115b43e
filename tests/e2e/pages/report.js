// Shared by the generic test pages: fakeReport(data) posts one JSON object to the fake
// platform's report log on the page's own origin, where the test reads it back. The promise
// never rejects, so a page's later steps run whether or not the report got through.
window.fakeReport = function (data) {
  return fetch("/__fake/report", {
    method: "POST",
    headers: {"Content-Type": "application/json"},
    body: JSON.stringify(data),
    keepalive: true,
  }).then(() => true, () => false);
};

// What every generic page says about itself and the globals the shell may have put in it.
window.fakePageFacts = function () {
  return {
    location: location.href,
    origin: location.origin,
    title: document.title,
    referrer: document.referrer,
    top: window.top === window,
    panel_url: typeof window.__OM_PANEL_URL === "string" ? window.__OM_PANEL_URL : null,
    panel_url_type: typeof window.__OM_PANEL_URL,
    boot_lang: typeof window.__OM_BOOT_LANG === "string" ? window.__OM_BOOT_LANG : null,
    boot_lang_type: typeof window.__OM_BOOT_LANG,
    loom: typeof window.__LOOM__,
  };
};
