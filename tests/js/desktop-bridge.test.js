"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const {
  BRIDGE, ORIGIN, createWindow, deferred, fakeLoom, fakeSource, flush,
} = require("./fake-window.js");

const PONG = { type: "ormel.tts.pong" };

// A document with the bridge installed and native speech answering `available`.
function bridgeWindow({ available = true, loom, ...options } = {}) {
  const api = loom || fakeLoom({ tts_available: () => Promise.resolve(available) });
  const page = createWindow({ loom: api, ...options });
  page.run(BRIDGE);
  return { page, loom: api };
}

// Collects unhandled rejections while `body` runs: a failure inside the bridge must stay
// silent, and in the page it would surface as an "unhandledrejection" event.
async function unhandledDuring(body) {
  const seen = [];
  const onRejection = (reason) => seen.push(reason);
  process.on("unhandledRejection", onRejection);
  try {
    await body();
    await flush();
    await flush();
  } finally {
    process.off("unhandledRejection", onRejection);
  }
  return seen;
}

test("installation", async (t) => {
  await t.test("sets both marks and one message listener", () => {
    const { page } = bridgeWindow();
    assert.equal(page.win.__ORMEL_DESKTOP_BRIDGE_INSTALLED__, true);
    assert.equal(page.win.__ORMEL_DESKTOP__, true);
    assert.equal(page.messageListeners().length, 1);
  });

  await t.test("a second copy in the same document adds nothing, so one speak speaks once", async () => {
    const { page, loom } = bridgeWindow();
    page.run(BRIDGE);
    assert.equal(page.listeners.length, 1);
    page.dispatch({ data: { type: "ormel.tts.speak", text: "salaam" } });
    await flush();
    assert.equal(loom.of("tts_speak").length, 1);
    assert.equal(loom.of("tts_available").length, 1);
  });

  await t.test("each new document starts afresh", async () => {
    const loom = fakeLoom({ tts_available: () => Promise.resolve(false) });
    for (let load = 0; load < 2; load++) {
      const page = createWindow({ loom });
      page.run(BRIDGE);
      page.dispatch({ data: { type: "ormel.tts.ping" } });
      await flush();
    }
    assert.equal(loom.of("tts_available").length, 2);
  });
});

test("message filter: type before origin, and only trusted origins", async (t) => {
  const cases = [
    // [origin, trusted]
    [ORIGIN, true],
    ["https://ormel.app", true],
    ["http://zelk.ormel.app", true],
    ["https://a.b.ormel.app:8443", true],
    ["https://PLAY.Ormel.App", true],
    ["http://localhost:5173", true],
    ["https://localhost", true],
    ["http://127.0.0.1:9000", true],
    ["https://evilormel.app", false],
    ["https://ormel.app.example.com", false],
    ["https://example.com", false],
    ["http://127.0.0.2", false],
    ["http://[::1]:3000", false],
    ["http://localhost.example.com", false],
    ["null", false],
    ["", false],
    ["not a url", false],
  ];
  for (const [origin, trusted] of cases) {
    await t.test(`${origin || "(empty)"} is ${trusted ? "trusted" : "untrusted"}`, async () => {
      const { page, loom } = bridgeWindow();
      const source = fakeSource();
      page.dispatch({ data: { type: "ormel.tts.speak", text: "hi" }, origin });
      await flush();
      page.dispatch({ data: { type: "ormel.tts.ping" }, origin, source });
      await flush();
      if (trusted) {
        assert.deepEqual(loom.calls.map((c) => c.command), ["tts_available", "tts_speak"]);
        assert.deepEqual(source.received, [{ message: PONG, targetOrigin: origin }]);
      } else {
        // An untrusted speak does not even start the probe.
        assert.deepEqual(loom.calls, []);
        assert.deepEqual(source.received, []);
      }
    });
  }

  await t.test("messages that are not ours are dropped whatever their origin", async () => {
    const dataCases = [
      null, undefined, 0, "", "ormel.tts.speak", { type: 5 }, { text: "hi" },
      { type: "ORMEL.tts.speak", text: "hi" }, { type: "xormel.tts.ping" }, { type: "ormel.tts" },
      { type: "ormel.speak", text: "hi" },
    ];
    for (const origin of [ORIGIN, "https://example.com"]) {
      const { page, loom } = bridgeWindow();
      for (const data of dataCases) page.dispatch({ data, origin });
      await flush();
      assert.deepEqual(loom.calls, []);
      assert.deepEqual(page.posted, []);
    }
  });

  await t.test("unknown types with our prefix, our own pong included, are ignored", async () => {
    const { page, loom } = bridgeWindow();
    page.dispatch({ data: { type: "ormel.tts.pong" } });
    page.dispatch({ data: { type: "ormel.tts.pause" } });
    await flush();
    assert.deepEqual(loom.calls, []);
    assert.deepEqual(page.posted, []);
  });

  await t.test("a page with an opaque origin trusts \"null\" and answers to \"*\"", async () => {
    const { page } = bridgeWindow({ origin: "null" });
    const source = fakeSource();
    page.dispatch({ data: { type: "ormel.tts.ping" }, origin: "null", source });
    await flush();
    assert.deepEqual(source.received, [{ message: PONG, targetOrigin: "*" }]);
  });
});

test("speak: text, language and rate", async (t) => {
  const alef = "\u0627";
  const emoji = "\u{1F600}";
  const textCases = [
    ["401 Persian letters pass their first 400", alef.repeat(401), alef.repeat(400)],
    ["10 leading blanks count toward the limit", " ".repeat(10) + alef.repeat(400), alef.repeat(390)],
    ["the cut comes before the trim", alef.repeat(395) + " ".repeat(10) + "tail", alef.repeat(395)],
    ["the limit counts UTF-16 units", emoji.repeat(201), emoji.repeat(200)],
    ["a cut may fall inside a surrogate pair", "a" + emoji.repeat(200), "a" + emoji.repeat(199) + "\uD83D"],
    ["white space and line terminators are trimmed", "\u00a0\t hi \n\u2028\ufeff", "hi"],
    ["inner blanks stay", " a  b ", "a  b"],
  ];
  for (const [name, text, spoken] of textCases) {
    await t.test(name, async () => {
      const { page, loom } = bridgeWindow();
      page.dispatch({ data: { type: "ormel.tts.speak", text } });
      await flush();
      const speaks = loom.of("tts_speak");
      assert.equal(speaks.length, 1);
      assert.equal(speaks[0].args.text, spoken);
    });
  }

  await t.test("empty text does nothing and starts no probe", async () => {
    for (const text of [" ".repeat(500), "\n\t\u3000", "", undefined, null, 42, ["hi"]]) {
      const { page, loom } = bridgeWindow();
      page.dispatch({ data: { type: "ormel.tts.speak", text } });
      await flush();
      assert.deepEqual(loom.calls, [], `text ${JSON.stringify(text)}`);
    }
  });

  const rateCases = [
    [undefined, 1], [null, 1], [0, 1], [-1, 1], [2.5, 1], [NaN, 1], [Infinity, 1], ["1.5", 1],
    [2, 2], [0.05, 0.05], [1.5, 1.5], [1, 1],
  ];
  const langCases = [
    [undefined, "fa-IR"], [7, "fa-IR"], [null, "fa-IR"], ["", ""], ["en-US", "en-US"], ["x y", "x y"],
  ];
  await t.test("rates outside (0, 2] and languages that are no strings take the defaults", async () => {
    const rows = [];
    for (const [rate, wantRate] of rateCases) rows.push({ rate, wantRate, lang: "fa", wantLang: "fa" });
    for (const [lang, wantLang] of langCases) rows.push({ rate: 1, wantRate: 1, lang, wantLang });
    for (const row of rows) {
      const { page, loom } = bridgeWindow();
      const data = { type: "ormel.tts.speak", text: "hi" };
      if (row.rate !== undefined) data.rate = row.rate;
      if (row.lang !== undefined) data.lang = row.lang;
      page.dispatch({ data });
      await flush();
      assert.deepEqual(loom.of("tts_speak").map((c) => c.args),
        [{ text: "hi", lang: row.wantLang, rate: row.wantRate }],
        `rate ${String(row.rate)}, lang ${JSON.stringify(row.lang)}`);
    }
  });

  await t.test("a speak is never answered", async () => {
    const { page } = bridgeWindow();
    const source = fakeSource();
    page.dispatch({ data: { type: "ormel.tts.speak", text: "hi" }, source });
    await flush();
    assert.deepEqual(source.received, []);
    assert.deepEqual(page.posted, []);
  });
});

test("availability probe", async (t) => {
  await t.test("asks once per document, and a yes holds", async () => {
    const { page, loom } = bridgeWindow();
    page.dispatch({ data: { type: "ormel.tts.ping" } });
    await flush();
    page.dispatch({ data: { type: "ormel.tts.speak", text: "one" } });
    page.dispatch({ data: { type: "ormel.tts.ping" } });
    await flush();
    assert.equal(loom.of("tts_available").length, 1);
    assert.deepEqual(loom.of("tts_available")[0].args, {});
    assert.equal(loom.of("tts_speak").length, 1);
    assert.equal(page.posted.length, 2);
  });

  // Every way of saying no: it is remembered and never asked again.
  const noCases = [
    ["a false answer", () => Promise.resolve(false)],
    ["a falsy answer", () => Promise.resolve(0)],
    ["a rejection", () => Promise.reject(new Error("Command tts_available not allowed by ACL"))],
    ["a result without then", () => true],
    ["nothing", () => undefined],
    ["a throw", () => { throw new Error("bridge gone"); }],
  ];
  for (const [name, answer] of noCases) {
    await t.test(`${name} means no, never retried`, async () => {
      const loom = fakeLoom({ tts_available: answer });
      const { page } = bridgeWindow({ loom });
      const source = fakeSource();
      for (let i = 0; i < 2; i++) {
        page.dispatch({ data: { type: "ormel.tts.ping" }, source });
        page.dispatch({ data: { type: "ormel.tts.speak", text: "hi" } });
        page.dispatch({ data: { type: "ormel.tts.stop" } });
        await flush();
      }
      assert.deepEqual(loom.calls.map((c) => c.command), ["tts_available"]);
      assert.deepEqual(source.received, []);
    });
  }

  await t.test("a truthy answer other than true means yes", async () => {
    const loom = fakeLoom({ tts_available: () => Promise.resolve("spd-say") });
    const { page } = bridgeWindow({ loom });
    page.dispatch({ data: { type: "ormel.tts.ping" } });
    await flush();
    assert.deepEqual(page.posted, [{ message: PONG, targetOrigin: ORIGIN }]);
  });

  await t.test("without the page API nothing is called, pings get no pong, speaks are dropped", async () => {
    for (const api of [undefined, {}, { invoke: "not a function" }]) {
      const page = createWindow();
      if (api) page.win.__LOOM__ = api;
      page.run(BRIDGE);
      page.dispatch({ data: { type: "ormel.tts.ping" } });
      page.dispatch({ data: { type: "ormel.tts.speak", text: "hi" } });
      await flush();
      assert.deepEqual(page.posted, []);
    }
  });

  await t.test("the page API is looked up when called, not at install", async () => {
    const page = createWindow();
    page.run(BRIDGE);
    const loom = fakeLoom({ tts_available: () => Promise.resolve(true) });
    page.win.__LOOM__ = loom.api;
    page.dispatch({ data: { type: "ormel.tts.speak", text: "late" } });
    await flush();
    assert.deepEqual(loom.calls.map((c) => c.command), ["tts_available", "tts_speak"]);
  });

  await t.test("while the probe is pending other messages count as no; the first one waits", async () => {
    const answer = deferred();
    const loom = fakeLoom({ tts_available: () => answer.promise });
    const { page } = bridgeWindow({ loom });
    const first = fakeSource();
    const second = fakeSource();
    page.dispatch({ data: { type: "ormel.tts.ping" }, source: first });
    page.dispatch({ data: { type: "ormel.tts.ping" }, source: second });
    page.dispatch({ data: { type: "ormel.tts.speak", text: "dropped" } });
    page.dispatch({ data: { type: "ormel.tts.stop" } });
    await flush();
    assert.deepEqual(first.received, []);
    answer.resolve(true);
    await flush();
    assert.deepEqual(loom.calls.map((c) => c.command), ["tts_available"]);
    assert.deepEqual(first.received, [{ message: PONG, targetOrigin: ORIGIN }]);
    assert.deepEqual(second.received, []);
    // Once answered, the same messages go through.
    page.dispatch({ data: { type: "ormel.tts.speak", text: "spoken" } });
    await flush();
    assert.deepEqual(loom.of("tts_speak").map((c) => c.args.text), ["spoken"]);
  });

  await t.test("a speak that starts the probe waits for it and then speaks", async () => {
    const answer = deferred();
    const loom = fakeLoom({ tts_available: () => answer.promise });
    const { page } = bridgeWindow({ loom });
    page.dispatch({ data: { type: "ormel.tts.speak", text: "first" } });
    await flush();
    assert.equal(loom.of("tts_speak").length, 0);
    answer.resolve(true);
    await flush();
    assert.deepEqual(loom.of("tts_speak").map((c) => c.args.text), ["first"]);
  });
});

test("stop", async (t) => {
  await t.test("before any ping or speak it does nothing and starts no probe", async () => {
    const { page, loom } = bridgeWindow();
    page.dispatch({ data: { type: "ormel.tts.stop" } });
    await flush();
    assert.deepEqual(loom.calls, []);
  });

  await t.test("after a yes it calls tts_stop with no arguments and is not answered", async () => {
    const { page, loom } = bridgeWindow();
    const source = fakeSource();
    page.dispatch({ data: { type: "ormel.tts.ping" } });
    await flush();
    page.dispatch({ data: { type: "ormel.tts.stop" }, source });
    await flush();
    assert.deepEqual(loom.of("tts_stop").map((c) => c.args), [{}]);
    assert.deepEqual(source.received, []);
  });
});

test("pong", async (t) => {
  await t.test("goes to the page's own window when the event has no source", async () => {
    const { page } = bridgeWindow();
    page.dispatch({ data: { type: "ormel.tts.ping" }, origin: "http://localhost:8080" });
    await flush();
    assert.deepEqual(page.posted, [{ message: PONG, targetOrigin: "http://localhost:8080" }]);
    // The pong comes back to the same listener and is ignored.
    page.dispatch({ data: page.posted[0].message });
    await flush();
    assert.equal(page.posted.length, 1);
  });

  await t.test("failures of speak, stop and the pong stay silent", async () => {
    const loom = fakeLoom({
      tts_available: () => Promise.resolve(true),
      tts_speak: () => Promise.reject(new Error("no tts backend")),
      tts_stop: () => Promise.reject(new Error("refused")),
    });
    const unhandled = await unhandledDuring(async () => {
      const { page } = bridgeWindow({ loom, postThrows: true });
      page.dispatch({ data: { type: "ormel.tts.ping" } });
      await flush();
      page.dispatch({ data: { type: "ormel.tts.speak", text: "hi" } });
      await flush();
      page.dispatch({ data: { type: "ormel.tts.stop" } });
      const closed = { postMessage() { throw new Error("window closed"); } };
      page.dispatch({ data: { type: "ormel.tts.ping" }, source: closed });
    });
    assert.deepEqual(unhandled, []);
    // Nothing was retried.
    assert.deepEqual(loom.calls.map((c) => c.command), ["tts_available", "tts_speak", "tts_stop"]);
  });
});
