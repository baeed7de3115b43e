"""The platform core around a window's end: windows closed while their pages load or while
their calls are on their way (the replies then have no webview to reach), and the process
ending with the last window. Run against a sanitizer build as well, the shell's standard
error must hold no report."""

import time

from command_driver import QUIET, Driver
from fakeplatform import wait_until


def start_main(shell, platform, settings):
    drv = Driver(platform, "main")
    process = shell.start(drv.url(settings.PLATFORM_HOST), env=QUIET)
    drv.wait_ready(timeout=60)
    return process, drv, process.wait_window(title=settings.TITLE_EN)


def open_window(process, drv, url, label):
    before = set(process.windows())
    assert drv.ok("ormel_open_window", {"url": url, "label": label}, timeout=60) is None
    return wait_until(lambda: set(process.windows()) - before, 30, "the new window").pop()


def assert_no_sanitizer_report(process):
    assert "Sanitizer" not in process.stderr(), process.stderr()[-3000:]


# Each window's page calls a task command, an inline one and an event, 150 at a time, without
# end; the window goes from its own close command or from the window manager.
CALLS = ('for (;;) { const all = []; for (let k = 0; k < 50; ++k) {'
         ' all.push(invoke("ormel_window_ctl", {op: "framed"}).catch(() => 0));'
         ' all.push(invoke("tts_available").catch(() => 0));'
         ' all.push(invoke("plugin:event|emit", {event: "x", payload: k}).catch(() => 0)); }'
         ' await Promise.all(all); }')


def test_windows_closed_while_loading_or_calling_leave_the_shell_answering(
        shell, platform, settings, x11):
    process, drv, main_wid = start_main(shell, platform, settings)

    # Loading: the document itself is late, or one of its images is.
    platform.page("/core/late-image.html", "<!doctype html><p>x</p><img src='/core/late.png'>")
    platform.route("GET", "/core/late.png", delay_ms=8000)
    platform.page("/core/late-page.html", "<!doctype html><p>x</p>", delay_ms=8000)
    for i, path in enumerate(["/core/late-image.html", "/core/late-page.html"] * 2):
        wid = open_window(process, drv, "https://%s%s?%d" % (settings.PLATFORM_HOST, path, i),
                          "private-load%d" % i)
        time.sleep(0.3 * i)
        x11.close(wid)
        wait_until(lambda: wid not in process.windows(), 10, "the loading window to close")

    # Calling: replies, queued replies and events are still on their way when the page goes.
    for i in range(4):
        win = Driver(platform, "calls%d" % i)
        wid = open_window(process, drv, win.url(settings.PLATFORM_HOST), "private-calls%d" % i)
        win.wait_ready(timeout=60)
        by_itself = i % 2 == 0
        closer = ('setTimeout(() => invoke("ormel_window_ctl", {op: "close"}), %d);'
                  % (400 + 200 * i)) if by_itself else ""
        win.send(closer + CALLS)
        if not by_itself:
            time.sleep(0.5 + 0.2 * i)
            x11.close(wid)
        wait_until(lambda: wid not in process.windows(), 10, "the calling window to close")

    time.sleep(1)
    assert process.alive() and process.windows() == [main_wid]
    assert drv.ok("tts_available") is True
    assert_no_sanitizer_report(process)


def test_the_process_ends_with_0_when_its_last_window_closes(shell, platform, settings, x11):
    process, drv, main_wid = start_main(shell, platform, settings)
    win = Driver(platform, "last")
    open_window(process, drv, win.url(settings.PLATFORM_HOST), "private-last")
    win.wait_ready(timeout=60)

    # The main window is not the last one: the other goes on answering.
    x11.close(main_wid)
    wait_until(lambda: main_wid not in process.windows(), 10, "the main window to close")
    time.sleep(1)
    assert process.alive()
    assert win.ok("tts_available") is True

    # The last one closes in the middle of its calls.
    win.send('setTimeout(() => invoke("ormel_window_ctl", {op: "close"}), 300); ' + CALLS)
    assert process.wait_exit(10) == 0
    assert_no_sanitizer_report(process)
