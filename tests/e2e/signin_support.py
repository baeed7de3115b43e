"""Helpers of the sign-in e2e tests: the shared record in the real secret store, the sign-in
directory's files, and a driver page (pages/signin/driver.html) that runs page commands on
the test's behalf."""

import json
import os
import signal
import subprocess
import time

import pytest

from fakeplatform import wait_until

RECORD_USER = "user-1"
RECORD_TOKEN = "refresh-token-0001"


def record_json(user_id=RECORD_USER, refresh_token=RECORD_TOKEN, updated_at=1700000000000):
    return json.dumps({"v": 1, "user_id": user_id, "refresh_token": refresh_token,
                       "updated_at": updated_at}, separators=(",", ":"))


class SecretTool:
    """The shared record as another client of the Secret Service sees it."""

    def __init__(self, service):
        self.attrs = ["service", service, "username", "shared"]

    def store(self, text):
        subprocess.run(["secret-tool", "store", "--label=e2e record"] + self.attrs, input=text,
                       text=True, check=True, timeout=20)

    def lookup(self):
        found = subprocess.run(["secret-tool", "lookup"] + self.attrs, stdout=subprocess.PIPE,
                               text=True, timeout=20)
        return found.stdout if found.returncode == 0 and found.stdout else None

    def record(self):
        text = self.lookup()
        return None if text is None else json.loads(text)

    def clear(self):
        subprocess.run(["secret-tool", "clear"] + self.attrs, timeout=20)


def signin_dir(env=os.environ):
    """Where the shell keeps device.lock and signed-out-at for this HOME."""
    if env.get("ORMEL_SIGNIN_DIR"):
        return env["ORMEL_SIGNIN_DIR"]
    base = env.get("XDG_RUNTIME_DIR") or env.get("TMPDIR") or "/tmp"
    h = 0x84222325
    for byte in env.get("HOME", "").encode():
        h = ((h ^ byte) * 0x1B3) & 0xFFFFFFFF
    return os.path.join(base, "ormel-signin-%08x" % h)


def marker(directory=None):
    try:
        with open(os.path.join(directory or signin_dir(), "signed-out-at")) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return 0


def write_marker(value, directory=None):
    directory = directory or signin_dir()
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "signed-out-at"), "w") as f:
        f.write("%d\n" % value)


def lock_path(directory=None):
    return os.path.join(directory or signin_dir(), "device.lock")


class ForeignLock:
    """A fresh device.lock held by "another process" for as long as the block runs."""

    def __enter__(self):
        os.makedirs(signin_dir(), mode=0o700, exist_ok=True)
        with open(lock_path(), "x") as f:
            f.write("999999\n")
        return self

    def __exit__(self, *exc):
        try:
            os.remove(lock_path())
        except FileNotFoundError:
            pass


class LockedKeyring:
    """The sandbox's login keyring locked for as long as the block runs, as a user's keyring is
    before its unlock prompt is answered (the sandbox has no prompter, so it never is)."""

    def __init__(self, sandbox):
        self.tool = os.path.join(sandbox.build_dir, "tests", "integration", "signin",
                                 "signin_keyring_ctl")

    def __enter__(self):
        subprocess.run([self.tool, "lock"], check=True, timeout=20)
        return self

    def __exit__(self, *exc):
        subprocess.run([self.tool, "unlock"], check=True, timeout=20)


class StoppedStore:
    """The sandbox's Secret Service stopped (SIGSTOP) for as long as the block runs: it takes
    calls and answers none of them."""

    def __init__(self):
        self.pids = []
        for entry in os.listdir("/proc"):
            try:
                with open("/proc/%s/comm" % entry) as f:
                    if f.read().strip() == "gnome-keyring-d":
                        self.pids.append(int(entry))
            except (OSError, ValueError):
                pass
        assert self.pids, "no gnome-keyring-daemon in the sandbox"

    def __enter__(self):
        for pid in self.pids:
            os.kill(pid, signal.SIGSTOP)
        return self

    def resume(self):
        for pid in self.pids:
            os.kill(pid, signal.SIGCONT)

    def __exit__(self, *exc):
        self.resume()


def api_requests(platform, path=None):
    """The sign-in API calls that reached the fake platform (the driver's polling excluded)."""
    found = [r for r in platform.requests() if r["path"].startswith("/api/")]
    return [r for r in found if path is None or r["path"] == path]


def signin_lines(shell):
    return [line for line in shell.stderr_lines() if line.startswith("[ormel-signin] ")]


class Driver:
    """Steers a driver page: each call queues one step and waits for its outcome."""

    seq = 0  # shared by all drivers of a run, so that reports never mix up

    def __init__(self, platform, driver_id):
        self.platform = platform
        self.id = driver_id

    @staticmethod
    def address(origin, driver_id):
        return "%s/signin/driver.html?id=%s" % (origin, driver_id)

    def wait_load(self, after=0, timeout=30.0, whole=False):
        """The facts of the page's next load (from report position `after` on); with
        whole=True the report itself, whose "time" is when the page said so."""
        report = self.platform.wait_report(kind="driver-load", id=self.id, after=after,
                                           timeout=timeout)
        return report if whole else report["data"]

    def send(self, **step):
        """Queues one step without waiting for its outcome; returns its seq."""
        Driver.seq += 1
        step["seq"] = Driver.seq
        self.platform.route("GET", "/signin/next/" + self.id, json=step, times=1)
        return step["seq"]

    def step(self, timeout=30.0, **step):
        seq = self.send(**step)
        return self.platform.wait_report(kind="driver-result", id=self.id, seq=seq,
                                         timeout=timeout)["data"]

    def call_and_leave(self, command, args=None, gone=None):
        """Calls a command after which this page is navigated away: to the panel by forget_here
        (the default), or elsewhere, told by the report fields `gone`. Waits for that report;
        returns (True, value) or (False, error) when the page still saw the reply, None when it
        had gone first: the reply then has no page to go to."""
        mark = self.platform.mark()
        seq = self.send(cmd=command, args=args or {})
        self.platform.wait_report(after=mark, timeout=30, **(gone or {"kind": "panel-load"}))
        for report in self.platform.reports()[mark:]:
            data = report["data"]
            if data.get("kind") == "driver-result" and data.get("id") == self.id and \
                    data.get("seq") == seq:
                return (True, data.get("value")) if data["ok"] else (False, data.get("error"))
        return None

    def call(self, command, args=None, timeout=30.0):
        """(True, value) or (False, error) of one page command."""
        outcome = self.step(cmd=command, args=args or {}, timeout=timeout)
        return (True, outcome.get("value")) if outcome["ok"] else (False, outcome.get("error"))

    def start(self, command, args=None):
        """Starts one page command without waiting for it; its step number, for outcome()."""
        Driver.seq += 1
        seq = Driver.seq
        self.platform.route("GET", "/signin/next/" + self.id, times=1,
                            json={"seq": seq, "cmd": command, "args": args or {}, "nowait": True})
        return seq

    def outcome(self, seq, timeout=30.0):
        """The report of a step started with start(): its data, with the report's position."""
        return self.platform.wait_report(kind="driver-result", id=self.id, seq=seq,
                                         timeout=timeout)["data"]

    def take_cookie(self, name, value):
        """Has the fake platform set a cookie for this page's origin."""
        path = "/signin/cookie/%s/%s" % (self.id, name)
        self.platform.route("GET", path, body="ok", times=1,
                            set_cookie="%s=%s; Path=/; Secure; SameSite=Lax" % (name, value))
        assert self.step(fetch=path)["ok"]


@pytest.fixture
def secrets(settings):
    """The shared secret-store item, cleared before and after the test."""
    tool = SecretTool(settings.SECRET_SERVICE)
    tool.clear()
    yield tool
    tool.clear()
