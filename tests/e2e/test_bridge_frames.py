"""Frames inside an admitted page reach no command: neither through a page API of their own,
nor through WebKit's script message handlers, nor (across origins) through their parent's."""

import json
import os
import time
import urllib.parse

import pytest

from fakeplatform import wait_until
from test_bridge_acl import chain_address

TOGGLE = "plugin:window|internal_toggle_maximize"


def frames_address(settings, frames):
    return "https://%s/bridge/frames.html?%s" % (
        settings.PLATFORM_HOST, urllib.parse.urlencode({"frames": json.dumps(frames)}))


def test_sub_frames_reach_no_command(shell, platform, settings):
    domain = settings.PLATFORM_DOMAIN
    frames = [
        {"tag": "same-origin", "src": "/bridge/child.html?tag=same-origin"},
        {"tag": "subdomain", "src": "https://deep.sub.%s/bridge/child.html?tag=subdomain" % domain},
        {"tag": "sibling", "src": "https://%s/bridge/child.html?tag=sibling" % settings.SIBLING_HOST},
        {"tag": "foreign", "src": "https://foreign.example/bridge/child.html?tag=foreign"},
        {"tag": "sandboxed", "src": "/bridge/child.html?tag=sandboxed", "sandbox": "allow-scripts"},
    ]
    shell.start(frames_address(settings, frames))
    top = platform.wait_report(kind="bridge-top", timeout=30)["data"]
    # The page itself is admitted, so a refusal below is the frame's, not the page's.
    assert top["results"] == [{"name": "plugin:app|version", "ok": True, "value": "1.0.0"}]

    def frame_reports():
        return {r["data"]["tag"]: r["data"] for r in platform.reports()
                if r["data"].get("kind") == "bridge-frame"}
    wait_until(lambda: len(frame_reports()) == len(frames), 30, "a report from every frame")
    reports = frame_reports()
    for tag, report in reports.items():
        assert report["top"] is False, tag
        assert report["loom"] == "undefined", tag
        assert report["globals"] == [], tag
        assert report["handlers"] == [], tag
        assert report["webkit"] == "undefined", tag
        assert report["own_calls"] == [{"name": "plugin:app|version", "ok": None,
                                        "value": "no page API"}], tag
    # Across origins the parent's page API is out of reach. A same-origin frame can reach it,
    # as it can reach everything else of its parent's realm (the same-origin policy gives it
    # the document's own authority); a call it makes there is the parent document's call.
    for tag in ("subdomain", "sibling", "foreign", "sandboxed"):
        assert reports[tag]["parent_api"] == "blocked: SecurityError", reports[tag]


def test_the_frames_search_finds_the_main_frames_page_api(shell, platform, settings):
    # The same page as the top document: its search must find the page API it has there, or
    # the empty findings of the frames above would prove nothing.
    shell.start("https://%s/bridge/child.html?tag=top" % settings.PLATFORM_HOST)
    report = platform.wait_report(kind="bridge-frame", tag="top", timeout=30)["data"]
    assert report["top"] is True and "__LOOM__" in report["globals"], report
    assert {"global": "__LOOM__", "name": "plugin:app|version", "ok": True,
            "value": "1.0.0"} in report["global_calls"], report


@pytest.mark.parametrize("mode", ["pagehide", "unload", "timers"])
@pytest.mark.parametrize("leaving", ["foreign", "sandboxed"])
def test_foreign_document_navigating_to_the_platform_gets_no_call_admitted(
        leaving, mode, shell, platform, settings, sandbox, x11):
    # Every call of the leaving foreign document would toggle the window's maximized state.
    # "sandboxed": the leaving document is on the platform's own host, but served with a
    # sandboxing policy, so its origin is opaque; the page it navigates to is not.
    platform_page = "https://%s/bridge/landed.html" % settings.PLATFORM_HOST
    foreign = "https://foreign.example/bridge/nav.html?mode=" + mode
    if leaving == "sandboxed":
        with open(os.path.join(sandbox.source_dir, "tests/e2e/pages/bridge/nav.html")) as f:
            platform.page("/bridge/nav-sandboxed.html", f.read(),
                          headers={"Content-Security-Policy": "sandbox allow-scripts"})
        foreign = "https://%s/bridge/nav-sandboxed.html?mode=%s" % (settings.PLATFORM_HOST, mode)
    back = platform_page + "?step=back&toggle=1"
    start = "%s?step=first&wait=2000&chain=%s" % (
        platform_page, urllib.parse.quote(chain_address(foreign, [back]), safe=""))
    proc = shell.start(start)
    wid = proc.wait_window()
    # The main window opens maximized; the chain goes on two seconds after the first page.
    wait_until(lambda: x11.is_maximized(wid), 10, "the main window to open maximized")
    nav = platform.wait_report(kind="bridge-nav", timeout=30)["data"]
    assert nav["result"] == {"name": TOGGLE, "ok": False,
                             "value": "Command %s not allowed by ACL" % TOGGLE}
    landed = platform.wait_report(kind="bridge-landed", step="back", timeout=30)["data"]
    assert landed["result"]["ok"] is True
    time.sleep(0.5)
    assert x11.is_maximized(wid), "a call of the leaving foreign document got through"
    # The admitted page's own toggle, 1.5 s after it landed, shows that a toggle is seen.
    toggled = platform.wait_report(kind="bridge-toggled", timeout=30)["data"]
    assert toggled["result"] == {"name": TOGGLE, "ok": True, "value": None}
    wait_until(lambda: not x11.is_maximized(wid), 10, "the admitted page's toggle")


def test_page_shown_again_by_going_back_still_reaches_its_commands(shell, platform, settings, sandbox):
    # Served cacheable, so the browser may keep the page to show it again on going back.
    with open(os.path.join(sandbox.source_dir, "tests/e2e/pages/bridge/back.html")) as f:
        body = f.read()
    platform.route("GET", "/bridge/back.html", body=body,
                   headers={"Content-Type": "text/html; charset=utf-8", "Cache-Control": "max-age=600"})
    shell.start("https://%s/bridge/back.html?step=first" % settings.PLATFORM_HOST)
    wait_until(lambda: len([r for r in platform.reports() if r["data"].get("kind") == "bridge-back"]) >= 3,
               30, "the first page, the second and the first again")
    reports = [r["data"] for r in platform.reports() if r["data"].get("kind") == "bridge-back"]
    assert [r["step"] for r in reports[:3]] == ["first", "second", "first"], reports
    version = {"name": "plugin:app|version", "ok": True, "value": "1.0.0"}
    assert [r["result"] for r in reports[:3]] == [version] * 3, reports
