// Shared by the bridge test pages. callAll(list) makes each call through the page API and
// gives back, in order, {name, ok, value} (value: the resolved value or the rejection), or
// {name, ok: null, value: "no page API"} when the page has none. A call that settles in
// neither way within five seconds is reported with ok "hang".
window.bridgeCall = function (name, args, api) {
  var loom = api || window.__LOOM__;
  if (!loom || typeof loom.invoke !== "function") {
    return Promise.resolve({name: name, ok: null, value: "no page API"});
  }
  var settled = new Promise(function (resolve) {
    var promise;
    try {
      promise = loom.invoke(name, args === undefined ? {} : args);
    } catch (e) {
      resolve({name: name, ok: "threw", value: String(e)});
      return;
    }
    promise.then(function (v) { resolve({name: name, ok: true, value: v}); },
                 function (e) { resolve({name: name, ok: false, value: e}); });
  });
  var timeout = new Promise(function (resolve) {
    setTimeout(function () { resolve({name: name, ok: "hang", value: null}); }, 5000);
  });
  return Promise.race([settled, timeout]);
};

window.bridgeCallAll = function (list, api) {
  return Promise.all(list.map(function (c) { return bridgeCall(c[0], c[1], api); }));
};

// The next address of a chain given as ?chain=a,b,c (each one encoded): navigates there with
// the rest of the chain, or does nothing at the end.
window.bridgeNext = function () {
  var chain = new URLSearchParams(location.search).get("chain");
  if (!chain) return false;
  var rest = chain.split(",");
  var next = new URL(decodeURIComponent(rest.shift()));
  if (rest.length) next.searchParams.set("chain", rest.join(","));
  location.href = next.href;
  return true;
};
