"use strict";
// The two scripts as the shell ships them: embedded by the build, with the platform domain
// written in, and appended, bridge first, to the prefix that sets the page globals.
const test = require("node:test");
const assert = require("node:assert/strict");
const {
  BRIDGE, GUARD, ORIGIN, START, createWindow, fakeLoom, flush, readSource, startupPrefix,
} = require("./fake-window.js");

const SOURCES = {
  "desktop-bridge.js": readSource("desktop-bridge.js"),
  "scope-guard.js": readSource("scope-guard.js"),
};

test("the main window's start-up script installs both pieces and leaks no other name", async () => {
  const loom = fakeLoom({ tts_available: () => Promise.resolve(true) });
  const page = createWindow({ href: ORIGIN + "/", loom });
  const before = new Set(Object.keys(page.win));
  page.run(startupPrefix(START, "fa") + BRIDGE + GUARD);

  const added = Object.keys(page.win).filter((k) => !before.has(k)).sort();
  assert.deepEqual(added, [
    "__OM_BOOT_LANG", "__OM_PANEL_URL", "__OM_SCOPE_GUARD__",
    "__ORMEL_DESKTOP_BRIDGE_INSTALLED__", "__ORMEL_DESKTOP__", "__omScopeTarget",
  ]);
  assert.deepEqual(page.navigations, [new URL(START).href]);

  page.dispatch({ data: { type: "ormel.tts.ping" } });
  await flush();
  assert.deepEqual(page.posted.map((p) => p.message.type), ["ormel.tts.pong"]);
});

test("the scripts can be joined in any order without a separator", () => {
  for (const source of [BRIDGE + GUARD, GUARD + BRIDGE, "window.__OM_PANEL_URL=\"\"" + BRIDGE]) {
    const page = createWindow({ href: START, panelUrl: START });
    assert.doesNotThrow(() => page.run(source));
  }
});

test("the platform domain is the build's to write in", async () => {
  const bridge = SOURCES["desktop-bridge.js"];
  assert.equal(bridge.split('"@PLATFORM_DOMAIN@"').length, 2, "one quoted placeholder");
  for (const [name, source] of Object.entries(SOURCES)) {
    const placeholders = source.match(/@[A-Za-z0-9_]+@/g) || [];
    assert.deepEqual(placeholders, name === "desktop-bridge.js" ? ["@PLATFORM_DOMAIN@"] : [], name);
    // The build may substitute with CMake's configure step, which would also eat these.
    assert.ok(!source.includes("${"), name + " holds ${");
    assert.ok(/^[\x09\x0a\x0d\x20-\x7e]*$/.test(source), name + " is not plain ASCII");
    assert.ok(!/ormel\.app/i.test(source), name + " names a host");
  }

  // Built for another platform: its hosts are trusted, this one's are not.
  const other = bridge.split("@PLATFORM_DOMAIN@").join("example.org");
  const loom = fakeLoom({ tts_available: () => Promise.resolve(true) });
  const page = createWindow({ href: "https://www.example.org/app/quillet", loom });
  page.run(other);
  page.dispatch({ data: { type: "ormel.tts.speak", text: "a" }, origin: "https://play.ormel.app" });
  await flush();
  assert.deepEqual(loom.calls, []);
  page.dispatch({ data: { type: "ormel.tts.speak", text: "b" }, origin: "https://deep.sub.example.org" });
  await flush();
  assert.deepEqual(loom.of("tts_speak").map((c) => c.args.text), ["b"]);
});
