"""A web process that dies under the window (kill -9, as a crash or an out-of-memory kill would
end it): the window loads its page again, the page's calls in flight are answered, and a page
that keeps crashing is given up for the placeholder page."""

import json
import os
import re
import signal

from command_driver import QUIET, Driver
from fakeplatform import wait_until

RELOADED = r"the web process of window main crashed: loading its page again"
GIVEN_UP = r"the web process of window main crashed: .*showing the placeholder page"


def web_processes(shell_pid):
    """The WebKit web processes among the shell's descendants."""
    parents, names = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except (FileNotFoundError, ProcessLookupError):
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[0] == "Z":
            continue
        parents[int(entry)] = int(fields[1])
        names[int(entry)] = name

    def descends(pid):
        while pid in parents:
            pid = parents[pid]
            if pid == shell_pid:
                return True
        return False

    return [pid for pid, name in names.items() if name.startswith("WebKitWebProces") and descends(pid)]


def kill_web_process(process):
    pids = wait_until(lambda: web_processes(process.pid), 20, "the shell's web process")
    for pid in pids:
        os.kill(pid, signal.SIGKILL)
    return pids


def run_job(platform, name, n, code, after):
    """Job n of the driver page `name` loaded after report position `after` (a reloaded page
    numbers its jobs from 1 again)."""
    platform.route("GET", "/commands/job/%s/%d" % (name, n), json={"code": code},
                   headers={"Cache-Control": "no-store"}, times=1)
    return platform.wait_report(kind="result", d=name, n=n, after=after, timeout=20)["data"]


def count(process, pattern):
    return sum(1 for line in process.stderr_lines() if re.search(pattern, line))


def test_a_killed_web_process_loads_the_page_again(shell, platform, settings, fakes, x11):
    drv = Driver(platform, "crash")
    # A cancel run that takes a while keeps a speech call in flight when the process dies.
    process = shell.start(drv.url(settings.PLATFORM_HOST),
                          env=dict(QUIET, FAKE_SPD_SAY_CANCEL_SECONDS="3"))
    drv.wait_ready()
    assert drv.ok("plugin:app|version") == "1.0.0"
    result = drv.run('invoke("tts_speak", {text: "in flight"}); return true;')
    assert result == {"kind": "result", "d": "crash", "n": 2, "ok": True, "value": True}
    fakes.wait_calls("spd-say", 1)

    mark = platform.mark()
    killed = kill_web_process(process)
    ready = platform.wait_report(kind="driver-ready", d="crash", after=mark, timeout=40)["data"]
    # The same address, with the start-up script and the command bridge as at any load.
    assert ready["location"] == drv.url(settings.PLATFORM_HOST)
    assert ready["panel_url"] == drv.url(settings.PLATFORM_HOST)
    assert ready["loom"] == "object"
    process.wait_stderr(RELOADED + r" \(1 call in flight answered\)")
    assert not set(killed) & set(web_processes(process.pid))

    # Its calls are admitted as before.
    again = run_job(platform, "crash", 1,
                    'return [await invoke("plugin:app|version"), await invoke("tts_available")];',
                    mark)
    assert again["ok"] and again["value"] == ["1.0.0", True], again
    assert process.alive()

    # A window the shell closes itself brings nothing back.
    mark = platform.mark()
    x11.close(process.wait_window())
    assert process.wait_exit(20) == 0
    assert count(process, RELOADED) == 1
    platform.no_report(kind="driver-ready", after=mark, wait=1.0)


def test_a_page_that_keeps_crashing_gets_the_placeholder_page(shell, platform, settings):
    drv = Driver(platform, "crashing")
    process = shell.start(drv.url(settings.PLATFORM_HOST), env=QUIET)
    drv.wait_ready()

    for reloads in range(1, 4):
        mark = platform.mark()
        kill_web_process(process)
        platform.wait_report(kind="driver-ready", d="crashing", after=mark, timeout=40)
        wait_until(lambda: count(process, RELOADED) == reloads, 20, "reload %d" % reloads)

    # The fourth crash within the minute: no more loads of the page, the placeholder instead.
    mark = platform.mark()
    requests = len(platform.requests(path="/commands/driver.html"))
    kill_web_process(process)
    process.wait_stderr(GIVEN_UP)
    # The placeholder is the shell's own page, in a web process of its own.
    wait_until(lambda: web_processes(process.pid), 20, "the placeholder page's web process")
    platform.no_report(kind="driver-ready", after=mark, wait=2.0)
    assert len(platform.requests(path="/commands/driver.html")) == requests
    assert count(process, RELOADED) == 3
    assert process.alive()
    print(json.dumps({"reloads": count(process, RELOADED), "given_up": count(process, GIVEN_UP)}))
