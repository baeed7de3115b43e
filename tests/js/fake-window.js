"use strict";
// A small stand-in for the page's window, enough for the injected scripts: location, referrer,
// session storage, window messaging, the platform's page API and a clock the test moves.
// Each call of createWindow is one document; a test that wants several page loads in one
// window passes the same storage and clock to each.

const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

const SCRIPTS_DIR = path.resolve(__dirname, "..", "..", "scripts");
const PLATFORM_DOMAIN = "ormel.app";
const ORIGIN = "https://play.ormel.app";
const START = ORIGIN + "/app/quillet?standalone=1&sv=1.0.0.18";

function readSource(name) {
  return fs.readFileSync(path.join(SCRIPTS_DIR, name), "utf8");
}

// The build writes the platform domain into the bridge; the tests do the same.
function loadScript(name) {
  return readSource(name).split("@PLATFORM_DOMAIN@").join(PLATFORM_DOMAIN);
}

const BRIDGE = loadScript("desktop-bridge.js");
const GUARD = loadScript("scope-guard.js");

// The prefix that the shell writes before the scripts.
function startupPrefix(panelUrl, bootLang) {
  let text = "window.__OM_PANEL_URL=" + JSON.stringify(panelUrl) + ";\n";
  if (bootLang !== undefined) {
    text += "window.__OM_BOOT_LANG=" + JSON.stringify(bootLang) + ";\n";
  }
  return text;
}

class Clock {
  constructor(now = 1700000000000) {
    this.now = now;
  }
  advance(ms) {
    this.now += ms;
  }
}

// Session storage of one window and origin. `fail` makes it unusable the way browsers do:
// "access" throws on reaching window.sessionStorage, "read" on getItem, "write" on setItem
// (a full or refused store).
class FakeStorage {
  constructor(entries = {}, fail = null) {
    this.map = new Map(Object.entries(entries));
    this.fail = fail;
    this.reads = 0;
    this.writes = 0;
  }
  getItem(key) {
    this.reads++;
    if (this.fail === "read") throw new Error("SecurityError");
    return this.map.has(key) ? this.map.get(key) : null;
  }
  setItem(key, value) {
    this.writes++;
    if (this.fail === "write") throw new Error("QuotaExceededError");
    this.map.set(key, String(value));
  }
  get(key) {
    return this.map.has(key) ? this.map.get(key) : null;
  }
}

// The platform's page API. `handlers` maps a command to a function of the arguments whose
// return value is what invoke gives back; unlisted commands resolve to null.
function fakeLoom(handlers = {}) {
  const calls = [];
  const api = {
    invoke(command, args) {
      // The platform serialises the arguments; cloning also brings them into this realm.
      calls.push({ command, args: structuredClone(args) });
      const handler = handlers[command];
      return handler ? handler(args) : Promise.resolve(null);
    },
  };
  return { api, calls, of: (command) => calls.filter((c) => c.command === command) };
}

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// A window that posts messages and records what it receives. Messages are cloned on the way,
// as window messaging does.
function fakeSource() {
  const received = [];
  return {
    received,
    postMessage(message, targetOrigin) {
      received.push({ message: structuredClone(message), targetOrigin });
    },
  };
}

function createWindow(options = {}) {
  const href = options.href !== undefined ? options.href : START;
  const clock = options.clock || new Clock();
  const storage = options.storage || new FakeStorage();
  const navigations = [];
  const posted = [];
  const listeners = [];

  const location = {
    href,
    origin: options.origin !== undefined ? options.origin : new URL(href).origin,
    replace(url) {
      navigations.push(String(url));
      if (options.replaceThrows) throw new Error("navigation refused");
    },
  };
  const document = {};
  if (options.referrerThrows) {
    Object.defineProperty(document, "referrer", {
      get() {
        throw new Error("referrer unavailable");
      },
    });
  } else {
    document.referrer = options.referrer !== undefined ? options.referrer : "";
  }

  class FakeDate extends Date {
    static now() {
      return clock.now;
    }
  }

  const win = {
    location,
    document,
    URL,
    Date: FakeDate,
    addEventListener(type, listener) {
      listeners.push({ type, listener });
    },
    postMessage(message, targetOrigin) {
      posted.push({ message: structuredClone(message), targetOrigin });
      if (options.postThrows) throw new Error("postMessage failed");
    },
  };
  win.window = win;
  win.self = win;
  win.top = options.frame ? {} : win;
  if (storage.fail === "access") {
    Object.defineProperty(win, "sessionStorage", {
      get() {
        throw new Error("SecurityError");
      },
    });
  } else {
    win.sessionStorage = storage;
  }
  if (options.loom) win.__LOOM__ = options.loom.api;
  if (options.panelUrl !== undefined) win.__OM_PANEL_URL = options.panelUrl;

  const context = vm.createContext(win);

  return {
    win,
    clock,
    storage,
    navigations,
    posted,
    listeners,
    run(source) {
      vm.runInContext(source, context);
    },
    messageListeners() {
      return listeners.filter((l) => l.type === "message");
    },
    // Delivers one window "message" event to every listener.
    dispatch({ data, origin = ORIGIN, source = null }) {
      const event = { type: "message", data, origin, source };
      for (const l of listeners) {
        if (l.type === "message") l.listener(event);
      }
    },
  };
}

// Lets every pending promise reaction run.
function flush() {
  return new Promise((resolve) => setImmediate(resolve));
}

module.exports = {
  BRIDGE,
  GUARD,
  Clock,
  FakeStorage,
  ORIGIN,
  PLATFORM_DOMAIN,
  START,
  createWindow,
  deferred,
  fakeLoom,
  fakeSource,
  flush,
  readSource,
  startupPrefix,
};
