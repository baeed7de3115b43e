"""The hand-off of the shared session at start-up: with a record stored, the shell refreshes
it, keeps the rotated refresh token, mints a one-time ticket and opens the platform's session
page; every failure opens the start address instead, with its reason in the log."""

import json
import os
import subprocess
import time
import urllib.parse

import pytest

from signin_support import (secrets, ForeignLock, RECORD_TOKEN, RECORD_USER, SecretTool, StoppedStore,
                            api_requests, lock_path, marker, record_json, signin_lines, wait_until,
                            write_marker)

PREFIX = "[ormel-signin] "
TICKET = "ticket-0123456789abcdef"
NEW_TOKEN = "refresh-token-rotated-1"
SESSION_PAGE = """<!doctype html><meta charset="utf-8"><title>session</title>
<script src="/report.js"></script>
<script>var f = fakePageFacts(); f.kind = "session-page"; fakeReport(f);</script>"""


def route_refresh(platform, **answer):
    answer.setdefault("json", {"token": "access-2", "refreshToken": NEW_TOKEN, "user": {"id": "x"}})
    platform.route("POST", "/api/auth/refresh", **answer)


def route_ticket(platform, **answer):
    answer.setdefault("json", {"ticket": TICKET})
    platform.route("POST", "/api/sso/ticket", **answer)


def test_handoff_opens_the_session_page(shell, platform, settings, secrets):
    secrets.store(record_json())
    write_marker(5)
    route_refresh(platform)
    route_ticket(platform)
    platform.page("/api/sso/session", SESSION_PAGE)
    start = settings.PLATFORM_ORIGIN + "/app/quillet?standalone=1&q=a%20b&x=%2F#part/2?z"
    proc = shell.start(start)

    page = platform.wait_report(kind="session-page")["data"]
    url = urllib.parse.urlsplit(page["location"])
    assert (url.scheme + "://" + url.netloc, url.path) == (settings.PLATFORM_ORIGIN, "/api/sso/session")
    # Both values are percent-encoded in full, so the query has exactly these two keys.
    assert url.query == "ticket=%s&next=%s" % (TICKET, urllib.parse.quote(
        "/app/quillet?standalone=1&q=a%20b&x=%2F#part/2?z", safe="-._~"))
    assert urllib.parse.parse_qs(url.query) == {
        "ticket": [TICKET], "next": ["/app/quillet?standalone=1&q=a%20b&x=%2F#part/2?z"]}
    assert page["panel_url"] == start

    refresh, ticket = [r for r in api_requests(platform) if r["method"] == "POST"]
    assert (refresh["path"], ticket["path"]) == ("/api/auth/refresh", "/api/sso/ticket")
    assert json.loads(refresh["body"]) == {"refreshToken": RECORD_TOKEN}
    assert "authorization" not in refresh["headers"]
    assert refresh["headers"]["user-agent"] == "OrmelDesktop-Signin/0.1.0"
    assert ticket["headers"]["authorization"] == "Bearer access-2"
    assert json.loads(ticket["body"]) == {"panel": "zelk-desktop"}

    stored = secrets.record()
    assert (stored["v"], stored["user_id"], stored["refresh_token"]) == (1, RECORD_USER, NEW_TOKEN)
    assert stored["updated_at"] > 1700000000000
    assert signin_lines(proc) == [PREFIX + "start: shared session → ticket hand-off"]
    for secret in (TICKET, NEW_TOKEN, RECORD_TOKEN, "access-2"):
        assert secret not in proc.stderr()
    assert not os.path.exists(lock_path()) and marker() == 5

    # The marker as it stood at start is no news: no reaction after a few ticks.
    time.sleep(3.2)
    assert signin_lines(proc) == [PREFIX + "start: shared session → ticket hand-off"]


def test_handoff_with_the_built_in_start_address(shell, platform, settings, secrets):
    secrets.store(record_json())
    route_refresh(platform)
    route_ticket(platform)
    platform.page("/api/sso/session", SESSION_PAGE)
    shell.start()
    page = platform.wait_report(kind="session-page")["data"]
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(page["location"]).query)
    assert query == {"ticket": [TICKET], "next": [settings.PANEL_PATH]}
    assert page["panel_url"] == settings.PANEL_ADDRESS


def empty_bus(tmp_path):
    """A session bus on which no Secret Service runs, nor can be started."""
    config = tmp_path / "bus.conf"
    config.write_text(
        '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"'
        ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">'
        "<busconfig><type>session</type><listen>unix:dir=%s</listen><auth>EXTERNAL</auth>"
        '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
        '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>' % tmp_path)
    proc = subprocess.Popen(["dbus-daemon", "--config-file=%s" % config, "--nofork",
                             "--print-address=1"], stdout=subprocess.PIPE, text=True)
    return proc, proc.stdout.readline().strip()


# (name, stored record, refresh answer, ticket answer, reason, record afterwards)
# The record afterwards: "old" untouched, "rotated" the new refresh token, None deleted.
ROWS = [
    ("no-record", None, None, None, "no-record", None),
    ("invalid-record", '{"v":2,"user_id":"u","refresh_token":"refresh-token-0001"}', None, None,
     "no-record", "invalid"),
    ("refresh-refused", "valid", {"status": 401, "json": {}}, None, "refused", None),
    ("refresh-403", "valid", {"status": 403, "json": {}}, None, "refused", None),
    ("refresh-dropped", "valid", {"drop": True}, None, "offline", "old"),
    ("refresh-500", "valid", {"status": 500, "json": {}}, None, "offline", "old"),
    ("refresh-no-token", "valid", {"json": {"refreshToken": NEW_TOKEN}}, None, "offline", "old"),
    ("refresh-bad-token", "valid", {"json": {"token": "a", "refreshToken": "short"}}, None,
     "no-vault", "old"),
    ("ticket-refused", "valid", {}, {"status": 403, "json": {}}, "refused", None),
    ("ticket-short", "valid", {}, {"json": {"ticket": "abc"}}, "offline", "rotated"),
    ("ticket-timeout", "valid", {}, {"silent": True}, "offline", "rotated"),
]


@pytest.mark.parametrize("name,stored,refresh,ticket,reason,after", ROWS, ids=[r[0] for r in ROWS])
def test_failures_open_the_start_address(shell, platform, settings, secrets,
                                         name, stored, refresh, ticket, reason, after):
    if stored:
        secrets.store(record_json() if stored == "valid" else stored)
    write_marker(5)
    if refresh is not None:
        route_refresh(platform, **refresh)
    if ticket is not None:
        route_ticket(platform, **ticket)
    started = time.monotonic()
    proc = shell.start()
    panel = platform.wait_report(kind="panel-load", timeout=30)["data"]
    assert panel["location"] == settings.PANEL_ADDRESS
    assert panel["panel_url"] == settings.PANEL_ADDRESS
    assert signin_lines(proc) == [PREFIX + "start: own sign-in (%s)" % reason]
    if name == "ticket-timeout":
        assert time.monotonic() - started >= 8

    called = [r["path"] for r in api_requests(platform)]
    expected = {"no-record": [], "invalid-record": []}.get(
        name, ["/api/auth/refresh"] + (["/api/sso/ticket"] if ticket is not None else []))
    assert called == expected

    record = secrets.record() if after != "invalid" else secrets.lookup()
    if after is None:
        assert record is None
    elif after == "invalid":
        assert record == stored
    elif after == "old":
        assert record == json.loads(record_json())
    else:
        assert (record["user_id"], record["refresh_token"]) == (RECORD_USER, NEW_TOKEN)
    # No row signs anybody out, and none leaves the lock behind.
    assert marker() == 5 and not os.path.exists(lock_path())


def test_busy_and_no_vault_touch_nothing(shell, platform, settings, secrets, tmp_path):
    secrets.store(record_json())
    route_refresh(platform)
    route_ticket(platform)
    with ForeignLock():
        started = time.monotonic()
        proc = shell.start()
        platform.wait_report(kind="panel-load")
        assert time.monotonic() - started >= 3
        assert signin_lines(proc) == [PREFIX + "start: own sign-in (busy)"]
        with open(lock_path()) as f:
            assert f.read() == "999999\n"
    proc.stop()
    assert api_requests(platform) == [] and secrets.lookup() == record_json()

    bus, address = empty_bus(tmp_path)
    try:
        mark = platform.mark()
        proc = shell.start(env={"DBUS_SESSION_BUS_ADDRESS": address})
        panel = platform.wait_report(kind="panel-load", after=mark)["data"]
        assert panel["location"] == settings.PANEL_ADDRESS
        assert signin_lines(proc) == [PREFIX + "start: own sign-in (no-vault)"]
        assert api_requests(platform) == [] and not os.path.exists(lock_path())
    finally:
        proc.stop()
        bus.terminate()
        bus.wait()
    assert secrets.lookup() == record_json()


def lock_holder():
    """The pid in device.lock and the file's age in seconds, or None without a lock."""
    try:
        with open(lock_path()) as f:
            return f.read().strip(), time.time() - os.stat(lock_path()).st_mtime
    except (FileNotFoundError, ValueError):
        return None


def test_stalled_store_under_a_holder_loses_nothing(shell, platform, settings, secrets):
    """Shell A takes the lock and finds the store stopped; shell B starts once A's lock would
    count as stale (or A is done), and the store then answers again. With a platform that
    rotates the refresh token, a second refresh with the same token is refused and would
    cost the record: at most one refresh may be sent, and the record must survive."""
    secrets.store(record_json())
    platform.route("POST", "/api/auth/refresh", status=401, json={})
    route_refresh(platform, times=1)
    route_ticket(platform)
    with StoppedStore() as store:
        a = shell.start()
        wait_until(lambda: lock_holder() or signin_lines(a), 20, "shell A to take the lock")
        wait_until(lambda: signin_lines(a) or (lock_holder() or ("", 0))[1] > 20.5, 40,
                 "shell A to finish, or its lock to grow stale")
        b = shell.start()
        wait_until(lambda: signin_lines(b) or (lock_holder() or ("", 0))[0] == str(b.pid), 40,
                 "shell B to take the lock")
        store.resume()
        wait_until(lambda: signin_lines(a) and signin_lines(b), 60, "both shells to start")
    refreshes = api_requests(platform, "/api/auth/refresh")
    assert len(refreshes) <= 1, "the same refresh token was sent twice"
    assert secrets.record() is not None, "the record was lost"
    assert not os.path.exists(lock_path())


def test_switched_off_touches_nothing(shell, platform, settings, secrets):
    secrets.store(record_json())
    route_refresh(platform)
    with ForeignLock():
        proc = shell.start(env={"ORMEL_SHARED_SIGNIN": "0"})
        panel = platform.wait_report(kind="panel-load")["data"]
    assert panel["location"] == settings.PANEL_ADDRESS
    assert signin_lines(proc) == [PREFIX + "start: off"]
    assert api_requests(platform) == [] and secrets.lookup() == record_json()
