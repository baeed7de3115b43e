"""The page's sign-in commands against the real secret store and the fake platform: replies,
log lines, own-page refusals, the platform's failures, the device lock and the switch."""

import json
import os
import time

import pytest

from signin_support import (secrets, Driver, ForeignLock, LockedKeyring, RECORD_TOKEN, SecretTool,
                            api_requests,
                            lock_path, marker, record_json, signin_lines, wait_until,
                            write_marker)

TICKET = "ticket-abcdefghijklmnop"
SESSION = {"user": {"id": "user-7"}, "token": "access-7", "refreshToken": "refresh-token-0007"}
PREFIX = "[ormel-signin] "


def start_driver(shell, platform, settings, driver_id="a", env=None, unset=()):
    proc = shell.start(Driver.address(settings.PLATFORM_ORIGIN, driver_id), env=env, unset=unset)
    driver = Driver(platform, driver_id)
    driver.wait_load()
    return proc, driver


def new_lines(proc, before):
    return signin_lines(proc)[before:]


def route_session(platform, ticket=TICKET, session=SESSION):
    platform.route("POST", "/api/sso/ticket", json={"ticket": ticket})
    platform.route("POST", "/api/sso/client-session", json=session)


def test_mint_share_and_state_write_the_shared_record(shell, platform, settings, secrets):
    proc, driver = start_driver(shell, platform, settings)
    assert driver.call("ormel_signin_state") == (True, {"signed_in": False})

    # mint: the page's access token (trimmed) buys a ticket, the ticket a session.
    route_session(platform)
    assert driver.call("ormel_signin_mint", {"access": " \taccess-1\u00a0\n"}) == (True, True)
    assert new_lines(proc, 0) == [PREFIX + "start: own sign-in (no-record)",
                                  PREFIX + "mint: shared record written"]
    ticket_call, session_call = api_requests(platform)
    assert (ticket_call["path"], session_call["path"]) == ("/api/sso/ticket", "/api/sso/client-session")
    assert ticket_call["headers"]["authorization"] == "Bearer access-1"
    assert json.loads(ticket_call["body"]) == {"panel": "zelk-desktop"}
    assert json.loads(session_call["body"]) == {"ticket": TICKET}
    stored = secrets.record()
    assert list(stored) == ["v", "user_id", "refresh_token", "updated_at"]
    assert (stored["v"], stored["user_id"], stored["refresh_token"]) == (1, "user-7", "refresh-token-0007")
    assert "access-7" not in secrets.lookup()
    assert driver.call("ormel_signin_state") == (True, {"signed_in": True})
    assert not os.path.exists(lock_path())

    # share: a ticket handed over by the page is exchanged directly.
    platform.reset()
    route_session(platform, session={"user": {"id": "user-8"}, "token": "",
                                     "refreshToken": "refresh-token-0008"})
    lines = len(signin_lines(proc))
    assert driver.call("ormel_signin_share", {"ticket": "  " + TICKET + " "}) == (True, True)
    assert [r["path"] for r in api_requests(platform)] == ["/api/sso/client-session"]
    assert json.loads(api_requests(platform)[0]["body"]) == {"ticket": TICKET}
    assert secrets.record()["user_id"] == "user-8"
    assert new_lines(proc, lines) == [PREFIX + "adopt: shared record written"]
    # Nothing secret reaches the log.
    for secret in ("access-1", TICKET, "refresh-token-000"):
        assert secret not in proc.stderr()


CODE_CASES = [
    # (command, argument, routes, expected error, expected log line)
    ("ormel_signin_mint", {"access": " \n "}, [], "bad-token", "mint: bad-token"),
    ("ormel_signin_share", {"ticket": "\u3000"}, [], "bad-ticket", "adopt: bad-ticket"),
    ("ormel_signin_share", {"ticket": TICKET},
     [("/api/sso/client-session", {"status": 403, "json": {}})], "refused", "adopt: refused"),
    ("ormel_signin_mint", {"access": "a"},
     [("/api/sso/ticket", {"status": 401, "json": {}})], "refused", "mint: refused"),
    ("ormel_signin_mint", {"access": "a"},
     [("/api/sso/ticket", {"status": 500, "json": {}})], "unavailable", "mint: unavailable"),
    ("ormel_signin_mint", {"access": "a\r\nX-Evil: 1"}, [], "unavailable", "mint: unavailable"),
    ("ormel_signin_mint", {"access": "a"},
     [("/api/sso/ticket", {"json": {"ticket": "short"}})], "bad-reply", "mint: bad-reply"),
    ("ormel_signin_share", {"ticket": TICKET},
     [("/api/sso/client-session", {"body": "<html>"})], "bad-reply", "adopt: bad-reply"),
    ("ormel_signin_mint", {"access": "a"},
     [("/api/sso/ticket", {"json": {"ticket": TICKET}}),
      ("/api/sso/client-session", {"json": {"user": {"id": "a.b"}, "token": "t",
                                            "refreshToken": "refresh-token-0009"}})],
     "no-vault", "mint: no-vault"),
]


def test_failures_reply_their_code_and_keep_the_record(shell, platform, settings, secrets):
    secrets.store(record_json())
    proc, driver = start_driver(shell, platform, settings)
    for command, args, routes, error, line in CODE_CASES:
        platform.reset()
        for path, answer in routes:
            platform.route("POST", path, **answer)
        before = len(signin_lines(proc))
        assert driver.call(command, args) == (False, error), (command, args)
        assert new_lines(proc, before) == [PREFIX + line]
        if not routes and error.startswith("bad-"):
            assert api_requests(platform) == [], "no call with a blank argument"
        assert secrets.lookup() == record_json(), (command, error)
        assert not os.path.exists(lock_path())

    # Argument errors come from the decoder, before anything else.
    ok, error = driver.call("ormel_signin_mint", {"access": 5})
    assert not ok and "access" in error and "ormel_signin_mint" in error
    ok, error = driver.call("ormel_signin_share", {})
    assert not ok and "ticket" in error


def test_busy_lock_and_platform_down(shell, platform, settings, secrets, hosts, sandbox):
    proc, driver = start_driver(shell, platform, settings)
    route_session(platform)
    with ForeignLock():
        before = len(signin_lines(proc))
        started = time.monotonic()
        assert driver.call("ormel_signin_mint", {"access": "a"}) == (False, "busy")
        assert time.monotonic() - started >= 2.9
        assert driver.call("ormel_signin_share", {"ticket": TICKET}) == (False, "busy")
        assert driver.call("ormel_signin_forget") == (False, "busy")
        assert new_lines(proc, before) == [PREFIX + "mint: busy", PREFIX + "adopt: busy",
                                           PREFIX + "forget: busy"]
        assert api_requests(platform) == []
        # The other holder's lock is left alone.
        with open(lock_path()) as f:
            assert f.read() == "999999\n"
    assert secrets.lookup() is None and marker() == 0

    # The platform is down: the connection never completes. The page itself keeps the
    # connection that it already has, so it still hears from us.
    hosts.point(settings.PLATFORM_HOST, sandbox.blackhole)
    before = len(signin_lines(proc))
    assert driver.call("ormel_signin_mint", {"access": "a"}, timeout=40) == (False, "unavailable")
    assert driver.call("ormel_signin_share", {"ticket": TICKET}, timeout=40) == (False, "unavailable")
    hosts.restore()
    assert new_lines(proc, before) == [PREFIX + "mint: unavailable", PREFIX + "adopt: unavailable"]
    assert secrets.lookup() is None and not os.path.exists(lock_path())


def test_slow_signin_calls_hold_no_worker(shell, platform, settings, secrets):
    """Eight sign-in calls, as many as the largest worker pool, wait on a stalled platform
    (one holds the lock for the client's 8 s, the others wait 3 s for the lock): a window
    command sent meanwhile is answered while every one of them is still waiting."""
    proc, driver = start_driver(shell, platform, settings)
    platform.route("POST", "/api/sso/client-session", json=SESSION, delay_ms=20000)
    polls = len(platform.requests(path="/signin/next/a"))
    seqs = [driver.start("ormel_signin_share", {"ticket": TICKET}) for _ in range(8)]
    # Eight polls fetched the eight calls; the ninth finds no step, so all eight are running.
    wait_until(lambda: len(platform.requests(path="/signin/next/a")) >= polls + 9, 20,
             "the page to have started every call")
    platform.wait_request(path="/api/sso/client-session", timeout=20)

    assert driver.call("ormel_window_ctl", {"op": "framed"}) == (True, None)
    answered = [r["data"].get("seq") for r in platform.reports()
                if r["data"].get("kind") == "driver-result"]
    assert not set(seqs) & set(answered), "the window command waited behind the sign-in calls"

    outcomes = sorted((driver.outcome(seq)["ok"], driver.outcome(seq).get("error")) for seq in seqs)
    assert outcomes == [(False, "busy")] * 7 + [(False, "unavailable")]
    assert not os.path.exists(lock_path())


def test_locked_secret_store_answers_at_once(shell, platform, settings, secrets, sandbox):
    """With the keyring locked, the hand-off, the state and the mint each take the unreachable
    store's path instead of waiting for an unlock prompt, and the window keeps answering."""
    secrets.store(record_json())
    route_session(platform)
    with LockedKeyring(sandbox):
        proc, driver = start_driver(shell, platform, settings)
        assert signin_lines(proc) == [PREFIX + "start: own sign-in (no-vault)"]
        assert driver.call("ormel_signin_state", timeout=20) == (True, {"signed_in": False})
        assert driver.call("ormel_signin_mint", {"access": "a"}, timeout=20) == (False, "no-vault")
        assert driver.call("ormel_signin_forget", timeout=20) == (False, "no-vault")
        assert driver.call("ormel_window_ctl", {"op": "framed"}, timeout=20) == (True, None)
        assert not os.path.exists(lock_path())
        assert new_lines(proc, 1) == [PREFIX + "mint: no-vault", PREFIX + "forget: no-vault"]
    assert secrets.lookup() == record_json()


def test_forget_signs_out_everywhere(shell, platform, settings, secrets):
    secrets.store(record_json())
    write_marker(41)
    proc, driver = start_driver(shell, platform, settings)
    platform.reset()  # the hand-off's refresh call at start is not what is tested here
    platform.route("POST", "/api/auth/logout", json={})
    mark = platform.mark()
    before = len(signin_lines(proc))
    assert driver.call("ormel_signin_forget") == (True, True)
    assert secrets.lookup() is None
    assert marker() > 41
    logout, = api_requests(platform)
    assert logout["path"] == "/api/auth/logout"
    assert json.loads(logout["body"]) == {"everywhere": True, "refreshToken": RECORD_TOKEN}
    # Its own watcher sees the new marker like every other shell's.
    driver.wait_load(after=mark, timeout=10)
    assert new_lines(proc, before) == [
        PREFIX + "forget: record removed",
        PREFIX + "signed out elsewhere: clearing this app's cookies and showing the sign-in wall"]

    before = len(signin_lines(proc))
    mark = platform.mark()
    assert driver.call("ormel_signin_forget") == (True, False)
    assert len(api_requests(platform)) == 1, "no logout call without a record"
    driver.wait_load(after=mark, timeout=10)
    assert new_lines(proc, before)[0] == PREFIX + "forget: no record"


REFUSED = [("ormel_signin_state", {}), ("ormel_signin_mint", {"access": "a"}),
           ("ormel_signin_share", {"ticket": TICKET}), ("ormel_signin_forget_here", {})]


def test_own_page_refusals(shell, platform, settings, secrets):
    """Only the main window's page on the platform's own host may use the session. A page on
    a sibling host that the access list admits, and a page of the platform's host in another
    window, get "no" from every command but forget."""
    secrets.store(record_json())
    proc, driver = start_driver(shell, platform, settings)

    # Another window, on the platform's own host.
    other = Driver(platform, "w")
    mark = platform.mark()
    assert driver.call("ormel_open_window", {
        "url": Driver.address(settings.PLATFORM_ORIGIN, "w"), "label": "ormel-battle-1"}) == (True, None)
    other.wait_load(after=mark)

    # The main window, navigated to the sibling host.
    sibling = Driver(platform, "z")
    mark = platform.mark()
    driver.step(go=Driver.address("https://" + settings.SIBLING_HOST, "z"))
    facts = sibling.wait_load(after=mark)
    assert facts["origin"] == "https://" + settings.SIBLING_HOST
    platform.reset()

    before = len(signin_lines(proc))
    for page in (sibling, other):
        for command, args in REFUSED:
            assert page.call(command, args) == (False, "no"), (page.id, command)
        # Arguments are decoded before the check.
        ok, error = page.call("ormel_signin_mint", {})
        assert not ok and "access" in error
    assert new_lines(proc, before) == [] and api_requests(platform) == []
    assert secrets.lookup() == record_json()

    # forget needs no own page. The sign-out makes this shell's watcher show the sign-in wall
    # (the start address, driver a) in the main window, whose sibling page may then be gone
    # before it sees its reply.
    platform.route("POST", "/api/auth/logout", json={})
    assert sibling.call_and_leave("ormel_signin_forget", gone={"kind": "driver-load", "id": "a"}) \
        in ((True, True), None)
    assert secrets.lookup() is None
    assert other.call("ormel_signin_forget") == (True, False)


@pytest.mark.parametrize("value,enabled", [
    ("0", False), (" 0 ", False), ("00", True), ("false", True), ("", True), (None, True)])
def test_switch_values(shell, platform, settings, secrets, value, enabled):
    env, unset = ({}, ("ORMEL_SHARED_SIGNIN",)) if value is None else ({"ORMEL_SHARED_SIGNIN": value}, ())
    write_marker(7)
    proc, driver = start_driver(shell, platform, settings, env=env, unset=unset)
    secrets.store(record_json())
    route_session(platform)
    platform.route("POST", "/api/auth/logout", json={})
    assert signin_lines(proc)[0] == PREFIX + ("start: own sign-in (no-record)" if enabled else "start: off")
    assert driver.call("ormel_signin_state") == (True, {"signed_in": enabled})
    if enabled:
        return

    # Off: every command answers false and touches neither the store, the lock nor the network.
    assert driver.call("ormel_signin_mint", {"access": "a"}) == (True, False)
    assert driver.call("ormel_signin_share", {"ticket": TICKET}) == (True, False)
    assert driver.call("ormel_signin_forget") == (True, False)
    assert signin_lines(proc) == [PREFIX + "start: off"]
    # forget_here still drops this window's session and loads the panel address.
    driver.take_cookie("sid", "off-1")
    mark = platform.mark()
    # The command navigates before it replies, so the reply may find its page gone.
    assert driver.call_and_leave("ormel_signin_forget_here") in ((True, False), None)
    panel = platform.wait_report(kind="panel-load", after=mark)["data"]
    assert panel["location"] == settings.PANEL_ADDRESS
    panel_request = platform.requests(path="/app/quillet")[-1]
    assert "cookie" not in panel_request["headers"]
    assert signin_lines(proc) == [PREFIX + "start: off",
                                  PREFIX + "forget: this app clears its cookies now"]
    assert api_requests(platform) == []
    assert secrets.lookup() == record_json() and marker() == 7
    assert not os.path.exists(lock_path())
