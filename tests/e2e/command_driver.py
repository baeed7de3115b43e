"""Drives a page of the shell from the test: pages/commands/driver.html runs each job the
test hands it (a piece of JavaScript with invoke(), listen() and store) and reports the
outcome to the fake platform.

    drv = Driver(platform, "main")
    shell.start(drv.url(settings.PLATFORM_HOST), env=QUIET)
    drv.wait_ready()
    assert drv.ok("tts_available") is True
    assert drv.error("ormel_window_ctl", {"op": "Size"}) == "ormel_window_ctl: unknown op"
"""

import json

# Shared sign-in off: these tests need no hand-off, watcher or secret-store traffic.
QUIET = {"ORMEL_SHARED_SIGNIN": "0"}


class Driver:
    def __init__(self, platform, name):
        self.platform = platform
        self.name = name
        self.jobs = 0

    def url(self, host, extra=""):
        return "https://%s/commands/driver.html?d=%s%s" % (host, self.name, extra)

    def wait_ready(self, timeout=40.0, after=0):
        """The driver page's load report (with fakePageFacts()); waits for it."""
        return self.platform.wait_report(kind="driver-ready", d=self.name, timeout=timeout,
                                         after=after)["data"]

    def run(self, code, timeout=20.0):
        """Runs the body of an async function in the page; returns the result report's
        data: {"ok": true, "value": ...} or {"ok": false, "error": "..."}."""
        self.jobs += 1
        n = self.jobs
        self.platform.route("GET", "/commands/job/%s/%d" % (self.name, n), json={"code": code},
                            headers={"Cache-Control": "no-store"}, times=1)
        return self.platform.wait_report(kind="result", d=self.name, n=n, timeout=timeout)["data"]

    def invoke(self, command, args=None, timeout=20.0):
        return self.run("return await invoke(%s, %s);" % (json.dumps(command),
                                                            json.dumps(args or {})), timeout)

    def ok(self, command, args=None, timeout=20.0):
        result = self.invoke(command, args, timeout)
        assert result["ok"], "%s %s failed: %s" % (command, args, result.get("error"))
        return result["value"]

    def error(self, command, args=None, timeout=20.0):
        result = self.invoke(command, args, timeout)
        assert not result["ok"], "%s %s answered %r" % (command, args, result.get("value"))
        return result["error"]

    def send(self, code):
        """Starts a job without waiting for its report (for jobs that end the page)."""
        self.jobs += 1
        self.platform.route("GET", "/commands/job/%s/%d" % (self.name, self.jobs),
                            json={"code": code}, headers={"Cache-Control": "no-store"}, times=1)
        return self.jobs
