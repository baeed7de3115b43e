"""Two shells of one user at once: a sign-out everywhere in one (or from a terminal) makes
the others drop their web session and show the sign-in wall, on their watcher's next tick or
when their window gains the focus."""

import os
import time

import pytest

from signin_support import (secrets, Driver, SecretTool, marker, record_json, signin_lines, wait_until,
                            write_marker)

PREFIX = "[ormel-signin] "
REACTION = PREFIX + "signed out elsewhere: clearing this app's cookies and showing the sign-in wall"


class Running:
    """One shell with a driver page as its start address and a cookie from the platform."""

    def __init__(self, proc, driver, wid):
        self.proc, self.driver, self.wid = proc, driver, wid

    def reactions(self):
        return signin_lines(self.proc).count(REACTION)


def start(shell, platform, settings, tmp_path, driver_id):
    # Sibling shells are different programs with web data of their own; only HOME, the
    # runtime directory and the secret store are shared.
    data = tmp_path / ("data-" + driver_id)
    env = {"XDG_DATA_HOME": str(data / "share"), "XDG_CACHE_HOME": str(data / "cache")}
    proc = shell.start(Driver.address(settings.PLATFORM_ORIGIN, driver_id), env=env)
    driver = Driver(platform, driver_id)
    driver.wait_load()
    driver.take_cookie("sid_" + driver_id, "1")
    return Running(proc, driver, proc.wait_window())


def cookie_sent(platform, driver_id, after_time):
    """Whether the driver's requests since after_time still carried its cookie."""
    polls = [r for r in platform.requests(path="/signin/next/" + driver_id) if r["time"] > after_time]
    return polls and any("sid_" + driver_id in r["headers"].get("cookie", "") for r in polls)


def assert_reacted(platform, settings, running, mark, since):
    report = running.driver.wait_load(after=mark, timeout=5, whole=True)
    facts = report["data"]
    assert facts["location"] == Driver.address(settings.PLATFORM_ORIGIN, running.driver.id)
    assert facts["cookie"] == ""
    wait_until(lambda: [r for r in platform.requests(path="/signin/next/" + running.driver.id)
                      if r["time"] > report["time"]], 5, "the new page's polling")
    assert not cookie_sent(platform, running.driver.id, report["time"])


def test_forget_in_one_shell_resets_both(shell, platform, settings, tmp_path, secrets, x11):
    a = start(shell, platform, settings, tmp_path, "a")
    b = start(shell, platform, settings, tmp_path, "b")
    secrets.store(record_json())
    platform.route("POST", "/api/auth/logout", json={})
    # Neither window has the focus: the watcher threads alone must notice.
    x11.focus_other()
    assert cookie_sent(platform, "a", 0) and cookie_sent(platform, "b", 0)

    mark, since = platform.mark(), time.time()
    assert a.driver.call("ormel_signin_forget") == (True, True)
    for running in (a, b):
        wait_until(lambda: running.reactions() == 1, 1.5 + 1.0, "the watcher of " + running.driver.id)
    for running in (a, b):
        assert_reacted(platform, settings, running, mark, since)
    assert secrets.lookup() is None

    # A marker written back by hand to a smaller value is no news.
    write_marker(marker() - 1000)
    time.sleep(3.2)
    assert (a.reactions(), b.reactions()) == (1, 1)


def test_focus_checks_at_once_and_forget_here_spares_its_own_shell(
        shell, platform, settings, tmp_path, secrets, x11):
    a = start(shell, platform, settings, tmp_path, "a")
    b = start(shell, platform, settings, tmp_path, "b")
    thief = x11.focus_other()

    # Let b's watcher react once, which tells when its ticks come; then a new marker and the
    # focus soon after a tick: the focus handler must react well before the next one, which
    # is 1.5 s after the last.
    write_marker(marker() + 10)
    tick = wait_until(lambda: b.reactions() == 1 and time.monotonic(), 2.5, "b's watcher")
    for attempt in range(3):
        mark = platform.mark()
        write_marker(marker() + 10)
        x11.activate(b.wid)
        reacted = wait_until(lambda: b.reactions() == 2 + attempt and time.monotonic(), 2.5,
                           "b's reaction to the focus")
        print("attempt %d: reaction %.3f s after the tick" % (attempt, reacted - tick))
        if reacted - tick < 1.2:
            break
        # The watcher came first after all (a slow machine): its tick is the new reference.
        tick = reacted
        x11.activate(thief)
        wait_until(lambda: x11.has_focus(thief), 5, "the thief's focus")
    else:
        pytest.fail("the focus never caused a check before the watcher's tick")
    b.driver.wait_load(after=mark)
    x11.activate(thief)

    # forget_here in a: b reacts, a only loads the panel address and never reacts itself.
    secrets.store(record_json())
    platform.route("POST", "/api/auth/logout", json={})
    a_before, b_before = a.reactions(), b.reactions()
    mark, since = platform.mark(), time.time()
    # Its reply races the navigation that it causes, so the page that asked may be gone
    # before the reply comes; the log lines below tell its outcome in any case.
    seq = a.driver.start("ormel_signin_forget_here")
    panel = platform.wait_report(kind="panel-load", after=mark)["data"]
    assert panel["location"] == settings.PANEL_ADDRESS
    panel_request = [r for r in platform.requests(path="/app/quillet") if r["time"] > since][-1]
    assert "sid_a" not in panel_request["headers"].get("cookie", "")
    wait_until(lambda: b.reactions() == b_before + 1, 2.5, "b's watcher")
    assert_reacted(platform, settings, b, mark, since)
    x11.activate(a.wid)
    time.sleep(3.2)
    assert a.reactions() == a_before
    assert signin_lines(a.proc)[-2:] == [PREFIX + "forget: record removed",
                                         PREFIX + "forget: this app clears its cookies now"]
    replies = [r["data"] for r in platform.reports()[mark:]
               if r["data"].get("kind") == "driver-result" and r["data"].get("seq") == seq]
    assert all(r["ok"] and r["value"] is True for r in replies), replies


def test_signout_from_a_terminal_resets_every_shell(shell, platform, settings, tmp_path, secrets):
    a = start(shell, platform, settings, tmp_path, "a")
    b = start(shell, platform, settings, tmp_path, "b")
    secrets.store(record_json())
    platform.route("POST", "/api/auth/logout", json={})
    mark, since = platform.mark(), time.time()
    cli = shell.run("--ormel-signout")
    assert cli.returncode == 0
    assert cli.stdout() == "shared sign-in: signed out (record removed)\n"
    for running in (a, b):
        wait_until(lambda: running.reactions() == 1, 2.5, "the watcher of " + running.driver.id)
        assert_reacted(platform, settings, running, mark, since)


def watcher_threads(pid):
    names = []
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names.count("signin-watcher")


def test_watcher_exists_only_with_shared_signin_on(shell, platform, settings, tmp_path):
    on = start(shell, platform, settings, tmp_path, "a")
    off = shell.start(Driver.address(settings.PLATFORM_ORIGIN, "b"),
                      env={"ORMEL_SHARED_SIGNIN": "0", "XDG_DATA_HOME": str(tmp_path / "off")})
    Driver(platform, "b").wait_load()
    assert watcher_threads(on.proc.pid) == 1
    assert watcher_threads(off.pid) == 0
    # Focus and a new marker do nothing in the shell that has sign-in switched off.
    write_marker(marker() + 10)
    wait_until(lambda: on.reactions() == 1, 2.5, "the watcher")
    assert signin_lines(off) == [PREFIX + "start: off"]


def test_closing_the_main_window_ends_its_watcher(shell, platform, settings, tmp_path, x11):
    main = start(shell, platform, settings, tmp_path, "a")
    other = Driver(platform, "w")
    mark = platform.mark()
    assert main.driver.call("ormel_open_window", {
        "url": Driver.address(settings.PLATFORM_ORIGIN, "w"), "label": "ormel-battle-1"}) == (True, None)
    other.wait_load(after=mark)
    assert watcher_threads(main.proc.pid) == 1

    x11.close(main.wid)
    wait_until(lambda: watcher_threads(main.proc.pid) == 0, 1.5 + 1.5, "the watcher to end")
    # The shell runs on with its other window, and a sign-out is not its business any more.
    assert main.proc.alive()
    write_marker(marker() + 10)
    time.sleep(2)
    assert main.reactions() == 0 and main.proc.alive()
