"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const {
  GUARD, ORIGIN, START, Clock, FakeStorage, createWindow,
} = require("./fake-window.js");

const KEY = "ormel.scope.bounce";
const S = new URL(START).href;
const O = ORIGIN;

// The exposed target function, taken from a document where the guard itself has nothing to do.
function targetFunction() {
  const page = createWindow({ href: START, panelUrl: START });
  page.run(GUARD);
  return page.win.__omScopeTarget;
}

// One page load in the main window.
function land(href, options = {}) {
  const page = createWindow({ href, panelUrl: START, ...options });
  page.run(GUARD);
  return page;
}

test("target rule", async (t) => {
  const scopeTarget = targetFunction();
  const cases = [
    // [name, start, here, referrer, expected]
    ["root", START, O + "/", "", S],
    ["origin without slash", START, O, "", S],
    ["/index.html", START, O + "/index.html", "", S],
    ["/index.htm", START, O + "/index.htm", "", S],
    ["/home", START, O + "/home", "", S],
    ["root with a query", START, O + "/?lang=fa", "", S],
    ["root on the explicit default port", START, "https://play.ormel.app:443/", "", S],
    ["/home/ is no entry path", START, O + "/home/", "", ""],
    ["/Index.html is no entry path", START, O + "/Index.html", "", ""],
    ["/HOME is no entry path", START, O + "/HOME", "", ""],
    ["keep-parameter auth", START, O + "/?auth=1", "", ""],
    ["keep-parameter next", START, O + "/?next=/x", "", ""],
    ["keep-parameter ticket", START, O + "/index.html?ticket=abc", "", ""],
    ["keep-parameter without value", START, O + "/?ormel_sso", "", ""],
    ["keep-parameter with empty value", START, O + "/?share=", "", ""],
    ["keep-parameter after others", START, O + "/?x=1&login=1", "", ""],
    ["keep-parameters redirect and signin", START, O + "/home?redirect=a&signin=b", "", ""],
    ["keep-parameter percent-encoded", START, O + "/?au%74h=1", "", ""],
    ["keep-parameter names are case-sensitive", START, O + "/?Auth=1", "", S],
    ["a parameter that only begins like one", START, O + "/?nexts=1", "", S],
    ["the fragment is not read", START, O + "/#next=1", "", S],
    ["session hand-off address", START,
      O + "/api/sso/session?ticket=abc&next=%2Fapp%2Fquillet%3Fstandalone%3D1", "", ""],
    ["own panel", START, O + "/app/quillet", "", ""],
    ["own panel with slash", START, O + "/app/quillet/", "", ""],
    ["deep in own panel", START, O + "/app/quillet/deep?x=1", "", ""],
    ["a panel that only begins like ours", START, O + "/app/quilletx", "", ""],
    ["... bounced after the launcher", START, O + "/app/quilletx", O + "/", S],
    ["another panel after the launcher", START, O + "/app/other", O + "/", S],
    ["another panel after /index.html?x", START, O + "/app/other", O + "/index.html?x=1", S],
    ["another panel after own panel", START, O + "/app/other", O + "/app/quillet", ""],
    ["another panel after another host", START, O + "/app/other", "https://example.com/", ""],
    ["another panel after the launcher over http", START, O + "/app/other", "http://play.ormel.app/", ""],
    ["another panel, referrer not a URL", START, O + "/app/other", "not a url", ""],
    ["another panel, no referrer", START, O + "/app/other", "", ""],
    ["another panel, referrer not a string", START, O + "/app/other", undefined, ""],
    ["subdomain root", START, "https://zelk.ormel.app/", "", ""],
    ["the bare domain", START, "https://ormel.app/", "", ""],
    ["same host over http", START, "http://play.ormel.app/", "", ""],
    ["same host on another port", START, "https://play.ormel.app:8443/", "", ""],
    ["another host after our launcher", START, "https://example.com/x", O + "/", ""],
    ["browser panel start", O + "/app/browser?standalone=1", O + "/", "", ""],
    ["browser panel start with deeper path", O + "/app/browser/x", O + "/", "", ""],
    ["start without /app/", O + "/", O + "/", "", ""],
    ["start /app/ alone", O + "/app/", O + "/", "", ""],
    ["start /app//x", O + "/app//x", O + "/", "", ""],
    ["start /apps/quillet", O + "/apps/quillet", O + "/", "", ""],
    ["start not a URL", "app/quillet", O + "/", "", ""],
    ["here not a URL", START, "/", "", ""],
    ["start serialised by the parser", "HTTPS://PLAY.ORMEL.APP:443/app/quillet?a=1", O + "/", "",
      "https://play.ormel.app/app/quillet?a=1"],
    ["own panel from a deeper start path", O + "/app/x/y", O + "/app/x/z", "", ""],
    ["root from a deeper start path", O + "/app/x/y", O + "/", "", O + "/app/x/y"],
    ["an /app/x page in a window announcing S", START, O + "/app/x/", "", ""],
    ["... after the launcher", START, O + "/app/x/", O + "/home", S],
  ];
  for (const [name, start, here, referrer, expected] of cases) {
    await t.test(name, () => {
      assert.equal(scopeTarget(start, here, referrer), expected);
    });
  }
});

test("__omScopeTarget is pure", () => {
  const page = createWindow({ href: START, panelUrl: START });
  page.run(GUARD);
  page.win.__OM_PANEL_URL = O + "/app/browser";
  assert.equal(page.win.__omScopeTarget(START, O + "/", ""), S);
  assert.deepEqual(page.navigations, []);
  assert.equal(page.storage.reads + page.storage.writes, 0);
});

test("run", async (t) => {
  await t.test("a landing on the launcher bounces to the start address and records it", () => {
    const page = land(O + "/");
    assert.deepEqual(page.navigations, [S]);
    assert.equal(page.storage.get(KEY), '{"n":1,"t":' + page.clock.now + "}");
    assert.equal(page.win.__OM_SCOPE_GUARD__, true);
    assert.equal(typeof page.win.__omScopeTarget, "function");
  });

  await t.test("pages it leaves alone do not touch storage", () => {
    for (const href of [START, O + "/app/quillet/x", O + "/?auth=1", "https://example.com/"]) {
      const page = land(href);
      assert.deepEqual(page.navigations, [], href);
      assert.equal(page.storage.reads + page.storage.writes, 0, href);
    }
  });

  await t.test("the referrer rule applies at run time, and a referrer that throws counts as none", () => {
    assert.deepEqual(land(O + "/app/other", { referrer: O + "/" }).navigations, [S]);
    assert.deepEqual(land(O + "/app/other", { referrerThrows: true }).navigations, []);
    assert.deepEqual(land(O + "/", { referrerThrows: true }).navigations, [S]);
  });

  await t.test("a frame never bounces but still gets the globals", () => {
    const page = land(O + "/", { frame: true });
    assert.deepEqual(page.navigations, []);
    assert.equal(page.storage.reads, 0);
    assert.equal(page.win.__OM_SCOPE_GUARD__, true);
    assert.equal(page.win.__omScopeTarget(START, O + "/", ""), S);
  });

  await t.test("no start address: no bounce", () => {
    for (const panelUrl of [undefined, "", 5, null, { toString: () => START }]) {
      const page = createWindow({ href: O + "/", panelUrl });
      page.run(GUARD);
      assert.deepEqual(page.navigations, [], String(panelUrl));
    }
  });

  await t.test("a window opened with the built-in panel address", () => {
    // Opened on /app/x/: its own panel is still /app/quillet.
    assert.deepEqual(land(O + "/app/x/page").navigations, []);
    assert.deepEqual(land(O + "/").navigations, [S]);
  });

  await t.test("running twice in one document counts the landing once", () => {
    const page = createWindow({ href: O + "/", panelUrl: START });
    page.run(GUARD);
    page.run(GUARD);
    assert.deepEqual(page.navigations, [S]);
    assert.equal(JSON.parse(page.storage.get(KEY)).n, 1);
    assert.equal(page.storage.reads, 1);
  });

  await t.test("a navigation that throws is swallowed and not retried through the fallback", () => {
    let page;
    assert.doesNotThrow(() => { page = land(O + "/", { replaceThrows: true }); });
    assert.deepEqual(page.navigations, [S]);
    assert.equal(JSON.parse(page.storage.get(KEY)).n, 1);
    assert.doesNotThrow(() => { page = land(O + "/", { replaceThrows: true, storage: new FakeStorage({}, "write") }); });
    assert.deepEqual(page.navigations, [S + "&omb=1"]);
  });
});

test("loop breaker", async (t) => {
  await t.test("three bounces in a row, then the launcher stays; a later landing starts anew", () => {
    const clock = new Clock();
    const storage = new FakeStorage();
    const bounced = [];
    for (let i = 0; i < 4; i++) {
      bounced.push(land(O + "/", { clock, storage }).navigations.length);
      clock.advance(14999);
    }
    assert.deepEqual(bounced, [1, 1, 1, 0]);
    const third = JSON.parse(storage.get(KEY));
    assert.equal(third.n, 3);

    // Exactly 15000 ms after the third bounce the run is over.
    clock.now = third.t + 14999;
    assert.equal(land(O + "/", { clock, storage }).navigations.length, 0);
    clock.now = third.t + 15000;
    assert.deepEqual(land(O + "/", { clock, storage }).navigations, [S]);
    assert.equal(storage.get(KEY), '{"n":1,"t":' + clock.now + "}");
  });

  // What a stored record is worth: [stored text, count read from it, or "stay"].
  const now = 1700000000000;
  const records = [
    ['{"n":2,"t":' + (now - 14999) + "}", 2],
    ['{"n":2,"t":' + (now - 15000) + "}", 0],
    ['{"n":3,"t":' + (now - 1) + "}", "stay"],
    ['{"n":7,"t":' + now + "}", "stay"],
    ['{"t":' + now + ',"n":1}', 1],
    ['{"n":2.9,"t":' + now + "}", 2],
    ['{"n":4294967297,"t":' + now + "}", 1],
    ['{"n":-1,"t":' + now + "}", -1],
    ['{"n":"2","t":' + now + "}", 0],
    ['{"n":2,"t":"' + now + '"}', 0],
    ['{"n":2}', 0],
    ["[2," + now + "]", 0],
    ["null", 0],
    ["2", 0],
    ["", 0],
  ];
  for (const [stored, count] of records) {
    await t.test(`record ${stored || "(empty)"}`, () => {
      const storage = new FakeStorage({ [KEY]: stored });
      const page = land(O + "/", { clock: new Clock(now), storage });
      if (count === "stay") {
        assert.deepEqual(page.navigations, []);
        assert.equal(storage.get(KEY), stored);
        assert.equal(storage.writes, 0);
      } else {
        assert.deepEqual(page.navigations, [S]);
        assert.equal(storage.get(KEY), '{"n":' + (count + 1) + ',"t":' + now + "}");
        assert.equal(storage.writes, 1);
      }
    });
  }
});

test("fallback through the address", async (t) => {
  await t.test("every way storage can fail takes the fallback; a record that is not JSON stays", () => {
    const failures = [
      ["access", new FakeStorage({}, "access")],
      ["read", new FakeStorage({}, "read")],
      ["write", new FakeStorage({}, "write")],
      ["not JSON", new FakeStorage({ [KEY]: "{n:1" })],
    ];
    for (const [name, storage] of failures) {
      const page = land(O + "/", { storage });
      assert.deepEqual(page.navigations, [S + "&omb=1"], name);
    }
    assert.equal(failures[3][1].get(KEY), "{n:1");
    assert.equal(failures[3][1].writes, 0);
  });

  const cases = [
    // [here, expected navigation or null to stay]
    [O + "/", S + "&omb=1"],
    [O + "/?omb=1", S + "&omb=2"],
    [O + "/?omb=2", null],
    [O + "/?omb=99", null],
    [O + "/?x=1&omb=01", S + "&omb=2"],
    [O + "/?omb=1&omb=5", S + "&omb=2"],
    [O + "/?omb=x", S + "&omb=1"],
    [O + "/?omb=", S + "&omb=1"],
    [O + "/?xomb=5", S + "&omb=1"],
    [O + "/#omb=2", S + "&omb=1"],
    [O + "/#a&omb=1", S + "&omb=2"],
  ];
  for (const [here, expected] of cases) {
    await t.test(here.slice(O.length), () => {
      const page = land(here, { storage: new FakeStorage({}, "access") });
      assert.deepEqual(page.navigations, expected ? [expected] : []);
    });
  }

  await t.test("an omb of the start address is replaced, not repeated", () => {
    const page = land(O + "/?omb=1", {
      panelUrl: O + "/app/quillet?omb=9&standalone=1&omb=8",
      storage: new FakeStorage({}, "access"),
    });
    assert.deepEqual(page.navigations, [O + "/app/quillet?omb=2&standalone=1"]);
  });
});
