"""Events through the bridge: emit, emit_to and an event of the shell reach the listeners of
two windows, and unlisten stops them."""

import urllib.parse

from command_driver import QUIET, Driver
from fakeplatform import wait_until


def test_events_reach_listeners_in_two_windows_until_unlisten(shell, platform, settings):
    shell.start("https://%s/bridge/events.html?role=main" % settings.PLATFORM_HOST)
    platform.wait_report(kind="bridge-step", step="done", timeout=40)
    reports = [r["data"] for r in platform.reports()]
    steps = {r["step"]: r for r in reports if r.get("kind") == "bridge-step"}
    for name in ("open", "emit_to", "emit", "update_begin", "update_chunk", "emit_after_unlisten"):
        assert steps[name]["ok"] is True, steps[name]
    assert steps["update_chunk"]["value"] == 4
    events = [(r["role"], r["event"], r["payload"]) for r in reports if r.get("kind") == "bridge-event"]
    pings = [e for e in events if e[1] != "ormel://update-progress"]
    assert ("second", "bridge-ping", {"n": 1, "to": "second"}) in pings
    assert ("main", "bridge-ping", {"n": 1, "to": "second"}) not in pings
    assert ("main", "bridge-ping", {"n": 2, "to": "all"}) in pings
    assert ("second", "bridge-ping", {"n": 2, "to": "all"}) in pings
    # The shell's own event, sent by the first chunk of an update, reaches both windows.
    updates = [e for e in events if e[1] == "ormel://update-progress"]
    assert sorted(e[0] for e in updates) == ["main", "second"], events
    assert updates[0][2]["received"] == 4
    # After unlisten neither window hears the emit nor the second chunk's progress.
    assert [e for e in events if isinstance(e[2], dict) and e[2].get("n") == 3] == []
    assert [e for e in updates if e[2]["received"] != 4] == []


def test_foreign_page_after_a_listening_page_hears_none_of_its_events(shell, platform, settings):
    # Events that were on their way to the admitted page when the window navigated must not
    # reach the foreign page that took its place, nor its page API's handler table.
    foreign = "https://foreign.example/bridge/leak-foreign.html"
    shell.start("https://%s/bridge/leak-listen.html?foreign=%s" % (
        settings.PLATFORM_HOST, urllib.parse.quote(foreign, safe="")))
    wait_until(lambda: len([r for r in platform.reports()
                            if r["data"].get("kind") == "bridge-leak-foreign"]) == 5,
               40, "five rounds")
    reports = [r["data"] for r in platform.reports()]
    listeners = [r for r in reports if r.get("kind") == "bridge-leak-listener"]
    assert len(listeners) == 5 and all(r["heard"] > 0 for r in listeners), listeners
    foreign_reports = [r for r in reports if r.get("kind") == "bridge-leak-foreign"]
    assert [(r["heard_count"], r["lookups"]) for r in foreign_reports] == [(0, 0)] * 5, \
        foreign_reports


def test_an_event_name_is_matched_whole_a_nul_included(shell, platform, settings):
    drv = Driver(platform, "main")
    shell.start(drv.url(settings.PLATFORM_HOST), env=QUIET)
    drv.wait_ready()
    result = drv.run("""
await listen("a");
await listen("a\\u0000b");
await window.__LOOM__.event.emit("a\\u0000b", {n: 1});
await window.__LOOM__.event.emit("a", {n: 2});
const until = Date.now() + 10000;
while (store.events["a"].length < 1 && Date.now() < until) await new Promise(r => setTimeout(r, 20));
await window.__LOOM__.event.emit("a", {n: 3});
while (store.events["a"].length < 2 && Date.now() < until) await new Promise(r => setTimeout(r, 20));
return store.events;
""")
    assert result["ok"], result.get("error")
    # The events arrive in order: once "a" has heard n = 3, n = 1 would have reached it.
    assert result["value"] == {"a": [{"n": 2}, {"n": 3}], "a\x00b": [{"n": 1}]}
