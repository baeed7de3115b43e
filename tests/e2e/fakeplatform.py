"""Client of the fake platform's control API (tests/sandbox/fake_platform.py).

Used through the `platform` fixture of conftest.py, which resets the server before each test:

    platform.route("POST", "/api/sso/ticket", json={"ticket": "t-1"}, times=1)
    platform.page("/app/quillet", "<script src=/report.js></script>...")
    report = platform.wait_report(kind="panel-load")
    assert platform.requests(path="/api/sso/ticket")[0]["headers"]["content-type"] == ...
"""

import json
import os
import sys
import time
import urllib.error
import urllib.request

# The sandbox scrubs proxy variables; this keeps a stray one from reaching the control API.
_OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


# The wait helper is shared with the sandbox; importers of this module get it from here.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from waiting import wait_until  # noqa: E402,F401


class FakePlatformError(RuntimeError):
    pass


def _matches(value, fields):
    return isinstance(value, dict) and all(value.get(k) == v for k, v in fields.items())


class FakePlatform:
    def __init__(self, base=None):
        self.base = (base or os.environ.get("SANDBOX_FAKE_CONTROL") or "http://127.0.0.1").rstrip("/")

    def _call(self, method, name, payload=None):
        data = None if payload is None else json.dumps(payload).encode()
        request = urllib.request.Request(self.base + "/__fake/" + name, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with _OPENER.open(request, timeout=10) as response:
                return json.loads(response.read().decode() or "null")
        except urllib.error.HTTPError as error:
            raise FakePlatformError("%s /__fake/%s: %s %s" % (
                method, name, error.code, error.read().decode(errors="replace"))) from None

    # --------------------------------------------------------------------- control

    def reset(self):
        """Drops routes, the request log and the reports."""
        self._call("POST", "reset", {})

    def route(self, method, path=None, *, path_prefix=None, host=None, port=None, scheme=None,
              status=200, body=None, json=None, body_base64=None, headers=None, set_cookie=None,
              delay_ms=0, silent=False, drop=False, times=None):
        """Answers later matching requests as given; the newest matching route wins.

        method "*" matches any method; host, port and scheme narrow the match; `times` ends
        the route after that many uses. `silent` reads the request and never answers; `drop`
        closes the connection without an answer; `delay_ms` waits before answering.
        Returns the route's id, which request log entries carry in "route".
        """
        route_fields = {"method": method, "status": status}
        optional = {"path": path, "path_prefix": path_prefix, "host": host, "port": port,
                    "scheme": scheme, "body": body, "body_base64": body_base64,
                    "headers": headers, "set_cookie": set_cookie, "times": times}
        route_fields.update({k: v for k, v in optional.items() if v is not None})
        if json is not None:
            route_fields["json"] = json
        if delay_ms:
            route_fields["delay_ms"] = delay_ms
        if silent:
            route_fields["silent"] = True
        if drop:
            route_fields["drop"] = True
        return self._call("POST", "route", route_fields)["id"]

    def page(self, path, html, *, host=None, headers=None, **route_args):
        """Serves `html` as a page at `path` (GET), on every host unless one is given."""
        all_headers = {"Content-Type": "text/html; charset=utf-8"}
        all_headers.update(headers or {})
        return self.route("GET", path, host=host, body=html, headers=all_headers, **route_args)

    # --------------------------------------------------------------------- reading

    def requests(self, **fields):
        """The requests seen, in order, optionally only those whose fields equal the given
        values (method, host, port, scheme, path, query, ...)."""
        return [r for r in self._call("GET", "requests") if _matches(r, fields)]

    def reports(self):
        """What test pages reported, in order: {"time", "host", "port", "scheme", "origin",
        "referer", "data"}; "data" is the page's JSON."""
        return self._call("GET", "reports")

    def mark(self):
        """A position in the report log; pass it as `after` to wait for later reports only."""
        return len(self.reports())

    def wait_report(self, predicate=None, *, timeout=20.0, after=0, **data_fields):
        """Waits for the first report (from position `after` on) whose data has the given
        field values and for which predicate(report) is true; returns the report."""
        return self._wait(self.reports, predicate, data_fields, timeout, after, "report",
                          lambda r: r.get("data"))

    def wait_request(self, predicate=None, *, timeout=20.0, after=0, **fields):
        """Waits for the first logged request with the given field values for which
        predicate(request) is true; returns it."""
        return self._wait(lambda: self._call("GET", "requests"), predicate, fields, timeout,
                          after, "request", lambda r: r)

    def _wait(self, fetch, predicate, fields, timeout, after, what, view):
        deadline = time.monotonic() + timeout
        seen = []
        while True:
            seen = fetch()[after:]
            for item in seen:
                if _matches(view(item), fields) and (predicate is None or predicate(item)):
                    return item
            if time.monotonic() >= deadline:
                break
            time.sleep(0.1)
        shown = "\n  ".join(json.dumps(view(item), ensure_ascii=False)[:400] for item in seen[-8:])
        raise AssertionError("no %s matching %s within %.1f s; last seen:\n  %s" % (
            what, fields or "the predicate", timeout, shown or "(none)"))

    def no_report(self, predicate=None, *, wait=2.0, after=0, **data_fields):
        """Asserts that no matching report arrives within `wait` seconds."""
        deadline = time.monotonic() + wait
        while True:
            for item in self.reports()[after:]:
                if _matches(item.get("data"), data_fields) and (predicate is None or predicate(item)):
                    raise AssertionError("unexpected report: %s" % json.dumps(item, ensure_ascii=False))
            if time.monotonic() >= deadline:
                return
            time.sleep(0.1)
