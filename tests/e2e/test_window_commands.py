"""Window commands of the page, read back from the X server and the window manager: the
calling window's size, frame, states, focus and closing; new windows of this process; a
second shell process; and the gate and ready commands with their own-page check."""

import os
import time

import pytest

from command_driver import QUIET, Driver
from fakeplatform import wait_until

DEFAULT_TITLE = "اورمل"


@pytest.fixture
def main(shell, platform, settings):
    """The shell with its main window on the driver page; (process, driver, window id)."""
    drv = Driver(platform, "main")
    process = shell.start(drv.url(settings.PLATFORM_HOST), env=QUIET)
    drv.wait_ready()
    wid = process.wait_window(title=settings.TITLE_EN)
    return process, drv, wid


def open_driver_window(main, platform, settings, name, label, **args):
    """Opens a window on a driver page through ormel_open_window; (driver, window id)."""
    process, drv, _ = main
    before = set(process.windows())
    child = Driver(platform, name)
    request = {"url": child.url(settings.PLATFORM_HOST), "label": label}
    request.update(args)
    assert drv.ok("ormel_open_window", request) is None
    child.facts = child.wait_ready()
    new = wait_until(lambda: set(process.windows()) - before, 20, "the new window")
    assert len(new) == 1
    return child, new.pop()


def size_of(x11, wid):
    g = x11.geometry(wid)
    return g.width, g.height


def wait_size(x11, wid, size):
    return wait_until(lambda: size_of(x11, wid) == size, 10, "size %s (now %s)" % (
        size, size_of(x11, wid)))


def assert_centred(x11, wid):
    """Centred on the 1920 x 1080 screen, give or take the frame."""
    def centred():
        g = x11.geometry(wid)
        return abs(g.x + g.width / 2 - 960) <= 40 and abs(g.y + g.height / 2 - 540) <= 60
    wait_until(centred, 5, "the window centred (now %s)" % x11.geometry(wid))


def test_window_ctl_ops_as_the_window_manager_sees_them(main, platform, settings, x11, screenshot):
    process, _, main_wid = main
    win, wid = open_driver_window(main, platform, settings, "ctl", "private-ctl",
                                  width=900, height=600)
    wait_size(x11, wid, (900, 600))

    assert win.ok("ormel_window_ctl", {"op": "size", "width": 700, "height": 500}) is None
    wait_size(x11, wid, (700, 500))
    assert_centred(x11, wid)

    assert win.ok("ormel_window_ctl", {"op": "size", "width": 100, "height": 300.4}) is None
    wait_size(x11, wid, (320, 300))

    assert win.ok("ormel_window_ctl", {"op": "frameless"}) is None
    wait_until(lambda: not x11.decorated(wid), 10, "no frame")
    assert win.ok("ormel_window_ctl", {"op": "framed"}) is None
    wait_until(lambda: x11.decorated(wid), 10, "the frame back")

    assert win.ok("ormel_window_ctl", {"op": "maximize"}) is None
    wait_until(lambda: x11.is_maximized(wid), 10, "maximized")
    assert win.ok("ormel_window_ctl", {"op": "fullscreen"}) is None
    wait_until(lambda: x11.is_fullscreen(wid), 10, "fullscreen")
    screenshot("fullscreen")

    # "size" leaves both states first; without arguments it is 1280 x 800.
    assert win.ok("ormel_window_ctl", {"op": "size"}) is None
    wait_until(lambda: not x11.is_fullscreen(wid) and not x11.is_maximized(wid), 10,
               "neither fullscreen nor maximized")
    wait_size(x11, wid, (1280, 800))
    assert_centred(x11, wid)

    x11.focus_other()
    assert not x11.has_focus(wid)
    assert win.ok("ormel_window_ctl", {"op": "front"}) is None
    wait_until(lambda: x11.has_focus(wid), 10, "focus back on the window")

    for op in ("Size", "FULLSCREEN", "", "close ", "unmaximize"):
        assert win.error("ormel_window_ctl", {"op": op}) == "ormel_window_ctl: unknown op"
    assert "op" in win.error("ormel_window_ctl", {})
    assert "width" in win.error("ormel_window_ctl", {"op": "close", "width": "wide"})
    time.sleep(0.5)
    assert wid in process.windows() and size_of(x11, wid) == (1280, 800)
    assert not x11.is_fullscreen(wid)

    # The page goes with its window, so its answer may never be reported.
    win.send('await invoke("ormel_window_ctl", {op: "close"});')
    wait_until(lambda: wid not in process.windows(), 10, "the window to close")
    assert process.alive() and main_wid in process.windows()



def test_size_centres_after_leaving_fullscreen_and_maximized_every_time(main, platform, settings, x11):
    """The window manager leaves fullscreen for maximized, then restores an older geometry,
    in steps whose order and timing vary with the load; "size" must end centred whatever
    arrived between its resize and its centring. Each round alternates the size before, and
    drops and restores the frame as the page does."""
    win, wid = open_driver_window(main, platform, settings, "rounds", "private-rounds",
                                  width=900, height=600)
    wait_size(x11, wid, (900, 600))
    off_centre = []
    for i in range(20):
        before = (320, 300) if i % 2 else (700, 500)
        assert win.ok("ormel_window_ctl", {"op": "size", "width": before[0], "height": before[1]}) is None
        wait_size(x11, wid, before)
        for op, seen in (("frameless", lambda: not x11.decorated(wid)), ("framed", lambda: x11.decorated(wid)),
                         ("maximize", lambda: x11.is_maximized(wid)), ("fullscreen", lambda: x11.is_fullscreen(wid))):
            assert win.ok("ormel_window_ctl", {"op": op}) is None
            wait_until(seen, 10, op)
        assert win.ok("ormel_window_ctl", {"op": "size"}) is None
        wait_until(lambda: not x11.is_fullscreen(wid) and not x11.is_maximized(wid), 10,
                   "neither fullscreen nor maximized")
        wait_size(x11, wid, (1280, 800))
        try:
            assert_centred(x11, wid)
        except AssertionError as e:
            off_centre.append((i, str(e)))
    assert off_centre == []

def test_window_ctl_on_the_maximized_main_window(main, x11):
    process, drv, wid = main
    wait_until(lambda: x11.is_maximized(wid), 10, "the main window maximized at start")
    assert drv.ok("ormel_window_ctl", {"op": "size", "width": 900, "height": 700}) is None
    wait_until(lambda: not x11.is_maximized(wid), 10, "the main window unmaximized")
    wait_size(x11, wid, (900, 700))


def test_open_window_labels_titles_sizes_and_start_script(main, platform, settings, x11):
    process, drv, main_wid = main

    # Only letters, digits, "_" and "-" of the label are kept: the page of "private-x1" is
    # admitted to commands, as windows labelled "private-*" are.
    win, wid = open_driver_window(main, platform, settings, "labelled", "pri vate-!x 1",
                                  width=200, height=200)
    assert x11.title(wid) == DEFAULT_TITLE
    assert size_of(x11, wid) == (480, 360)
    assert win.facts["panel_url"] == settings.PANEL_ADDRESS
    assert win.facts["boot_lang_type"] == "undefined"
    assert win.ok("tts_available") is True

    # The same label again only brings that window to the front; the new address is not used.
    x11.focus_other()
    other = Driver(platform, "never")
    assert drv.ok("ormel_open_window", {"url": other.url(settings.PLATFORM_HOST),
                                        "label": "private-x1", "title": "ignored"}) is None
    wait_until(lambda: x11.has_focus(wid), 10, "focus on the existing window")
    assert len(process.windows()) == 2 and x11.title(wid) == DEFAULT_TITLE

    # Nothing kept: the default label, whose windows the access list admits to no command.
    game, game_wid = open_driver_window(main, platform, settings, "game", "!!! ...",
                                        title="Battle", width=900.5, height=None)
    assert x11.title(game_wid) == "Battle"
    assert size_of(x11, game_wid) == (900, 800) or size_of(x11, game_wid) == (901, 800)
    assert game.error("tts_available") == "Command tts_available not allowed by ACL"
    assert drv.ok("ormel_open_window", {"url": other.url(settings.PLATFORM_HOST),
                                        "label": ""}) is None
    assert drv.ok("ormel_open_window", {"url": other.url(settings.PLATFORM_HOST)}) is None

    # 48 characters of a longer label are kept.
    long_label = "private-" + "a" * 52
    _, long_wid = open_driver_window(main, platform, settings, "long", long_label, title="")
    assert (x11.title(long_wid) or "").strip() == ""
    assert drv.ok("ormel_open_window", {"url": other.url(settings.PLATFORM_HOST),
                                        "label": long_label[:48]}) is None
    assert drv.ok("ormel_open_window", {"url": other.url(settings.PLATFORM_HOST),
                                        "label": long_label[:49] + "zz"}) is None
    time.sleep(1.0)
    assert len(process.windows()) == 4
    platform.no_report(kind="driver-ready", d="never", wait=0.5)


def test_open_window_refusals(main, platform, settings):
    process, drv, _ = main
    host = settings.PLATFORM_HOST
    refusals = [
        ({"url": "http://%s/commands/driver.html" % host}, "ormel_open_window: foreign host refused"),
        ({"url": "https://foreign.example/commands/driver.html"}, "ormel_open_window: foreign host refused"),
        ({"url": "https://%s/" % settings.SIBLING_HOST}, "ormel_open_window: foreign host refused"),
        ({"url": "https://%s.foreign.example/" % host}, "ormel_open_window: foreign host refused"),
        ({"url": "/commands/driver.html"}, "ormel_open_window: bad address"),
        ({"url": "https://"}, "ormel_open_window: bad address"),
    ]
    for args, expected in refusals:
        assert drv.error("ormel_open_window", dict(args, label="private-r")) == expected, args
    assert "url" in drv.error("ormel_open_window", {"label": "private-r"})
    assert "width" in drv.error("ormel_open_window", {"url": "https://%s/" % host, "width": "9"})
    assert "label" in drv.error("ormel_open_window", {"url": "https://%s/" % host, "label": 3})
    time.sleep(0.5)
    assert len(process.windows()) == 1


def test_open_app_window_starts_a_second_shell(main, platform, settings, x11):
    process, drv, _ = main
    second = Driver(platform, "second")
    typed = second.url(settings.PLATFORM_HOST.upper()) + "#top"
    normalised = second.url(settings.PLATFORM_HOST) + "#top"
    assert drv.ok("ormel_open_app_window", {"url": typed}) is None

    facts = second.wait_ready()
    assert facts["location"] == normalised
    # The second shell took the normalised address as its start address.
    assert facts["panel_url"] == normalised
    others = wait_until(lambda: [w for w in x11.windows() if w not in process.windows()
                                 and x11.title(w) == settings.TITLE_EN], 20, "its window")
    pid = int(x11.prop(others[0], "_NET_WM_PID"))
    assert pid != process.pid
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        argv = f.read().split(b"\0")[:-1]
    assert [os.path.realpath(argv[0].decode()), argv[1].decode()] == [
        os.path.realpath(process.argv[0]), normalised]
    assert second.ok("tts_available") is True

    refusals = [
        ("https://foreign.example/commands/driver.html", "foreign host refused"),
        ("http://%s/commands/driver.html" % settings.PLATFORM_HOST, "foreign host refused"),
        ("https://%s/" % settings.SIBLING_HOST, "foreign host refused"),
        ("commands/driver.html", "bad address"),
    ]
    for url, expected in refusals:
        assert drv.error("ormel_open_app_window", {"url": url}) == expected, url
    assert "url" in drv.error("ormel_open_app_window", {})
    time.sleep(1.0)
    assert len([w for w in x11.windows() if x11.title(w) == settings.TITLE_EN]) == 2


def test_gate_and_ready_only_for_the_own_page(main, platform, settings):
    process, drv, _ = main
    for command in ("ormel_gate_open", "ormel_gate_show", "ormel_app_ready"):
        assert drv.ok(command) is None, command

    win, _ = open_driver_window(main, platform, settings, "private", "private-gate")
    assert win.error("ormel_gate_open") == "gate: not the application's own page"
    assert win.error("ormel_gate_show") == "gate: not the application's own page"
    assert win.error("ormel_app_ready") == "ready: not the application's own page"

    # The main window on the sibling host: admitted by the access list, not its own page.
    sibling = Driver(platform, "sibling")
    drv.send("location.href = %r;" % sibling.url(settings.SIBLING_HOST))
    assert sibling.wait_ready()["location"].startswith("https://%s/" % settings.SIBLING_HOST)
    assert sibling.error("ormel_gate_show") == "gate: not the application's own page"
    assert sibling.error("ormel_app_ready") == "ready: not the application's own page"
    assert sibling.ok("tts_available") is True
