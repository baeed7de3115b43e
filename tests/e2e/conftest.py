"""Fixtures and helpers of the e2e suite. Every test runs inside tests/sandbox/run.

Fixtures:
  settings    the build's generated settings (PLATFORM_HOST, PANEL_ADDRESS, ...)
  sandbox     the sandbox's paths (artifacts, hosts file, CA, logs, fakes)
  platform    the fake platform's control client (fakeplatform.FakePlatform), reset first
  shell       launcher of the shell binary: shell.start(...), shell.run(...)
  x11         window helpers over wmctrl, xdotool, xprop and xwininfo
  screenshot  screenshot(name) saves the screen into the artifacts
  fakes       the call logs of the fake spd-say and xdg-open, cleared first
  hosts       rewrites the sandbox's hosts file for one test, restored afterwards
A failing test that started the shell leaves a screenshot "<test>-failure.png".
"""

import json
import os
import re
import runpy
import signal
import subprocess
import time
import types

import pytest

from fakeplatform import FakePlatform, wait_until


def _safe_name(text):
    return re.sub(r"[^A-Za-z0-9._-]+", "_", text).strip("_")[:120] or "test"


# ------------------------------------------------------------------------------ sandbox

@pytest.fixture(scope="session")
def sandbox():
    if os.environ.get("SANDBOX") != "1":
        pytest.fail("the e2e suite runs inside the sandbox: "
                    "tests/sandbox/run-pytest tests/e2e/<file>.py")
    env = os.environ
    return types.SimpleNamespace(
        artifacts=env["SANDBOX_ARTIFACTS"],
        log_dir=env["SANDBOX_LOG_DIR"],
        fakes_dir=env["SANDBOX_FAKES_DIR"],
        hosts_file=env["SANDBOX_HOSTS_FILE"],
        ca_file=env["SANDBOX_CA_FILE"],
        run_dir=env["SANDBOX_RUN_DIR"],
        blackhole=env["SANDBOX_BLACKHOLE_ADDR"],
        silent=env["SANDBOX_SILENT_ADDR"],
        build_dir=env["QUILLET_BUILD_DIR"],
        source_dir=env["QUILLET_SOURCE_DIR"],
    )


@pytest.fixture(scope="session")
def settings(sandbox):
    values = runpy.run_path(os.path.join(sandbox.build_dir, "generated", "settings.py"))
    return types.SimpleNamespace(**{k: v for k, v in values.items() if k.isupper()})


@pytest.fixture
def platform(sandbox):
    client = FakePlatform()
    client.reset()
    return client


@pytest.hookimpl(hookwrapper=True, tryfirst=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    setattr(item, "rep_" + report.when, report)


def _failed(request):
    return any(getattr(getattr(request.node, "rep_" + when, None), "failed", False)
               for when in ("setup", "call"))


# ------------------------------------------------------------------------------ X11

# A plain GTK window: argv title, "decorated" or not, "maximized" or not.
TEST_WINDOW = r"""
import sys, gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk
window = Gtk.Window(title=sys.argv[1])
window.set_default_size(420, 260)
window.set_decorated(sys.argv[2] == "decorated")
window.connect("destroy", Gtk.main_quit)
window.show_all()
if sys.argv[3] == "maximized":
    window.maximize()
Gtk.main()
"""


class X11:
    """Reads the shell's windows back from the X server and the window manager."""

    def __init__(self, artifacts):
        self.artifacts = artifacts
        self.others = []

    @staticmethod
    def _result(*argv):
        return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=dict(os.environ, LANG="C.UTF-8"), timeout=20)

    @staticmethod
    def _run(*argv, check=True):
        result = X11._result(*argv)
        if check and result.returncode != 0:
            raise AssertionError("%s failed: %s" % (" ".join(argv),
                                                    result.stderr.decode(errors="replace")))
        return result.stdout.decode("utf-8", errors="replace")

    def windows(self, pid=None, title=None, include_unmanaged=False):
        """Window ids of top-level windows, by _NET_WM_PID and/or exact title.

        By default only the windows the window manager manages (wmctrl -lp); with
        include_unmanaged also unmapped ones that carry the pid (xdotool search --pid)."""
        found = []
        if include_unmanaged and pid is not None:
            out = self._run("xdotool", "search", "--pid", str(pid), check=False)
            found = [int(w) for w in out.split()]
        else:
            for line in self._managed_list().splitlines():
                parts = line.split(None, 3)
                if len(parts) >= 3 and (pid is None or parts[2] == str(pid)):
                    found.append(int(parts[0], 16))
        if title is not None:
            found = [w for w in found if self.title(w) == title]
        return found

    def _managed_list(self, timeout=10.0):
        """wmctrl -lp's output. wmctrl reads the window manager's list first and then each
        window's properties and geometry, so a window that closes in between makes it fail
        with BadWindow or BadDrawable; the list is then read again, without that window."""
        deadline = time.monotonic() + timeout
        while True:
            result = self._result("wmctrl", "-lp")
            error = result.stderr.decode(errors="replace")
            if result.returncode == 0:
                return result.stdout.decode("utf-8", errors="replace")
            gone = "BadWindow" in error or "BadDrawable" in error
            if not gone or time.monotonic() >= deadline:
                raise AssertionError("wmctrl -lp failed: %s" % error)
            time.sleep(0.05)

    def wait_window(self, pid=None, title=None, timeout=30.0):
        windows = wait_until(lambda: self.windows(pid=pid, title=title), timeout,
                             "a window (pid %s, title %r)" % (pid, title))
        return windows[0]

    def prop(self, wid, name):
        """The raw value text of one property (after " = " or ":"), or None when unset."""
        out = self._run("xprop", "-id", str(wid), "-notype", name, check=False)
        first = out.split("\n", 1)[0]
        if "not found" in first or "no such atom" in first or not first.startswith(name):
            return None
        rest = out[len(name):]
        return rest[3:] if rest.startswith(" = ") else rest.lstrip(":").strip()

    @staticmethod
    def _unquote(text):
        """xprop's quoted string: \\ and \" escapes, non-printable bytes as \\ooo."""
        if not text.startswith('"'):
            return text
        data = bytearray()
        i, raw = 1, text.encode("utf-8")
        while i < len(raw) and raw[i:i + 1] != b'"':
            if raw[i:i + 1] == b"\\" and i + 1 < len(raw):
                octal = raw[i + 1:i + 4]
                if len(octal) == 3 and all(48 <= c <= 55 for c in octal):
                    data.append(int(octal, 8))
                    i += 4
                    continue
                nxt = raw[i + 1:i + 2]
                data += {b"n": b"\n", b"t": b"\t"}.get(nxt, nxt)
                i += 2
                continue
            data += raw[i:i + 1]
            i += 1
        return data.decode("utf-8", errors="replace")

    def title(self, wid):
        value = self.prop(wid, "_NET_WM_NAME")
        if value is None:
            value = self.prop(wid, "WM_NAME")
        return None if value is None else self._unquote(value)

    def geometry(self, wid):
        """Position and size of the client area: x, y (absolute), width, height."""
        out = self._run("xwininfo", "-id", str(wid))
        def field(label):
            return int(re.search(r"^\s*%s:\s*(-?\d+)" % re.escape(label), out, re.M).group(1))
        return types.SimpleNamespace(
            x=field("Absolute upper-left X"), y=field("Absolute upper-left Y"),
            width=field("Width"), height=field("Height"),
            mapped="IsViewable" in out)

    def frame_extents(self, wid):
        """left, right, top, bottom of the window manager's frame, or None."""
        value = self.prop(wid, "_NET_FRAME_EXTENTS")
        return None if value is None else tuple(int(v) for v in value.split(","))

    def state(self, wid):
        """The atoms of _NET_WM_STATE, e.g. {"_NET_WM_STATE_FULLSCREEN"}."""
        value = self.prop(wid, "_NET_WM_STATE")
        return {a.strip() for a in value.split(",") if a.strip()} if value else set()

    def is_maximized(self, wid):
        return {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"} <= self.state(wid)

    def is_fullscreen(self, wid):
        return "_NET_WM_STATE_FULLSCREEN" in self.state(wid)

    def is_hidden(self, wid):
        return "_NET_WM_STATE_HIDDEN" in self.state(wid)

    def decorated(self, wid):
        """False when _MOTIF_WM_HINTS asks for no decorations (as GTK does for an
        undecorated window); True otherwise."""
        value = self.prop(wid, "_MOTIF_WM_HINTS")
        if not value:
            return True
        fields = [int(v, 0) for v in value.split(",")]
        decorations_flag = 0x2
        return not (fields[0] & decorations_flag) or fields[2] != 0

    def active_window(self):
        """The window the window manager has focused (_NET_ACTIVE_WINDOW), or None."""
        out = self._run("xdotool", "getactivewindow", check=False).strip()
        return int(out) if out.isdigit() and int(out) != 0 else None

    def has_focus(self, wid):
        return self.active_window() == wid

    def activate(self, wid):
        self._run("wmctrl", "-i", "-a", hex(wid))

    def close(self, wid):
        """Asks the window to close, as the frame's close button does."""
        self._run("wmctrl", "-i", "-c", hex(wid))

    def open_test_window(self, title="other window", decorated=True, maximized=False):
        """Opens a small GTK window of another process; returns (process, window id). The
        caller ends the process (or leaves it to the test's end, when it is killed)."""
        proc = subprocess.Popen(["/usr/bin/python3", "-c", TEST_WINDOW, title,
                                 "decorated" if decorated else "undecorated",
                                 "maximized" if maximized else "normal"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.others.append(proc)
        return proc, self.wait_window(pid=proc.pid, timeout=20)

    def focus_other(self):
        """Opens a window of another process and focuses it; returns its window id."""
        _, wid = self.open_test_window("focus thief")
        self.activate(wid)
        wait_until(lambda: self.has_focus(wid), 10, "the other window to take focus")
        return wid

    def close_others(self):
        for proc in self.others:
            proc.kill()
            proc.wait()
        self.others = []

    def screenshot(self, name):
        path = os.path.join(self.artifacts, "screenshots", _safe_name(name) + ".png")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run(["import", "-window", "root", path], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=30)
        return path


@pytest.fixture
def x11(sandbox):
    helper = X11(sandbox.artifacts)
    yield helper
    helper.close_others()


@pytest.fixture
def screenshot(request, x11):
    """screenshot(name) saves the whole screen as screenshots/<test>-<name>.png."""
    prefix = _safe_name(request.node.name)
    return lambda name: x11.screenshot(prefix + "-" + name)


# ------------------------------------------------------------------------------ fakes

class Fakes:
    """The fake desktop tools: their call logs and a PATH without some of them."""

    NAMES = ("spd-say", "xdg-open")

    def __init__(self, sandbox, tmp_path):
        self.sandbox = sandbox
        self.tmp_path = tmp_path

    def log_path(self, name):
        return os.path.join(self.sandbox.log_dir, name + ".log")

    def clear(self):
        for name in self.NAMES:
            if os.path.exists(self.log_path(name)):
                os.remove(self.log_path(name))

    def calls(self, name):
        """One {"argv": [name, ...], "time": ...} per run of the fake, in order."""
        try:
            with open(self.log_path(name), encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def argvs(self, name):
        return [call["argv"][1:] for call in self.calls(name)]

    def wait_calls(self, name, count, timeout=10.0):
        return wait_until(lambda: len(self.calls(name)) >= count and self.calls(name), timeout,
                          "%d run(s) of the fake %s" % (count, name))

    def path_without(self, *names):
        """A PATH whose fakes folder lacks the named tools (the others stay). No real
        spd-say or xdg-open is installed, so the tools are then missing altogether."""
        folder = self.tmp_path / ("fakes-without-" + "-".join(names))
        folder.mkdir(exist_ok=True)
        for name in self.NAMES:
            if name not in names and not (folder / name).exists():
                os.symlink(os.path.join(self.sandbox.fakes_dir, name), folder / name)
        rest = [p for p in os.environ["PATH"].split(os.pathsep) if p != self.sandbox.fakes_dir]
        for name in names:
            for directory in rest:
                if os.access(os.path.join(directory, name), os.X_OK):
                    pytest.fail("a real %s is installed in %s" % (name, directory))
        return os.pathsep.join([str(folder)] + rest)


@pytest.fixture
def fakes(sandbox, tmp_path):
    helper = Fakes(sandbox, tmp_path)
    helper.clear()
    return helper


# ------------------------------------------------------------------------------ hosts

class HostsFile:
    """Edits the sandbox's /etc/hosts in place (it is a bind mount: never replace the file)."""

    def __init__(self, path):
        self.path = path
        with open(path, encoding="utf-8") as f:
            self.original = f.read()

    def _write(self, text):
        with open(self.path, "r+", encoding="utf-8") as f:
            f.seek(0)
            f.write(text)
            f.truncate()

    def point(self, host, address):
        """Makes `host` resolve to `address` only (e.g. sandbox.blackhole)."""
        lines = [line for line in self.text().splitlines()
                 if host not in line.split()[1:]]
        lines.append("%s\t%s" % (address, host))
        self._write("\n".join(lines) + "\n")

    def remove(self, host):
        """Makes `host` unknown."""
        lines = [line for line in self.text().splitlines() if host not in line.split()[1:]]
        self._write("\n".join(lines) + "\n")

    def text(self):
        with open(self.path, encoding="utf-8") as f:
            return f.read()

    def restore(self):
        self._write(self.original)


@pytest.fixture
def hosts(sandbox):
    helper = HostsFile(sandbox.hosts_file)
    yield helper
    helper.restore()


# ------------------------------------------------------------------------------ shell

class ShellProcess:
    """One run of the shell binary, in a process group of its own."""

    def __init__(self, proc, argv, stdout_path, stderr_path, x11):
        self.x11 = x11
        self.proc = proc
        self.pid = proc.pid
        self.argv = argv
        self.stdout_path = stdout_path
        self.stderr_path = stderr_path

    def alive(self):
        return self.proc.poll() is None

    def wait_exit(self, timeout=20.0):
        """The exit status (negative: killed by that signal); fails after timeout."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("the shell (pid %d) still runs after %.1f s; stderr:\n%s"
                                 % (self.pid, timeout, self.stderr()[-2000:])) from None

    def stdout(self):
        with open(self.stdout_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stderr_lines(self):
        return self.stderr().splitlines()

    def wait_stderr(self, pattern, timeout=20.0):
        """Waits for a line of standard error that matches the regular expression."""
        regex = re.compile(pattern)

        def check():
            for line in self.stderr_lines():
                match = regex.search(line)
                if match:
                    return match
            return None

        return wait_until(check, timeout, "stderr line matching %r" % pattern)

    def windows(self):
        """The shell's managed top-level windows (by _NET_WM_PID)."""
        return self.x11.windows(pid=self.pid)

    def wait_window(self, title=None, timeout=30.0):
        """Waits for a window of this process (with that title, if given); returns its id."""
        return self.x11.wait_window(pid=self.pid, title=title, timeout=timeout)

    def stop(self):
        """Ends the shell and everything in its process group: TERM, then KILL."""
        if self.proc.poll() is None:
            try:
                os.killpg(self.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        if self.proc.poll() is None:
            self.proc.wait()


class ShellLauncher:
    """Starts the shell binary ($QUILLET_BUILD_DIR/ormel-quillet) with extra arguments and
    environment, its output saved in the artifacts; everything started ends with the test."""

    def __init__(self, sandbox, x11, test_name):
        self.binary = os.path.join(sandbox.build_dir, "ormel-quillet")
        self.x11 = x11
        self.out_dir = os.path.join(sandbox.artifacts, "shell")
        self.test_name = _safe_name(test_name)
        self.started = []

    def _env(self, env, unset):
        merged = dict(os.environ)
        for name in unset:
            merged.pop(name, None)
        merged.update(env or {})
        return merged

    def _paths(self):
        os.makedirs(self.out_dir, exist_ok=True)
        stem = os.path.join(self.out_dir, "%s-%d" % (self.test_name, len(self.started) + 1))
        return stem + ".stdout", stem + ".stderr"

    def start(self, *args, env=None, unset=(), cwd=None):
        """Starts the shell with `args`; `env` adds or replaces variables, `unset` removes
        some (e.g. unset=("LANG",) with env={"LC_ALL": "fa_IR.UTF-8"})."""
        if not os.access(self.binary, os.X_OK):
            pytest.fail("the shell is not built: %s" % self.binary)
        stdout_path, stderr_path = self._paths()
        argv = [self.binary] + [str(a) for a in args]
        with open(stdout_path, "wb") as out, open(stderr_path, "wb") as err:
            proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                    env=self._env(env, unset), cwd=cwd, start_new_session=True)
        shell = ShellProcess(proc, argv, stdout_path, stderr_path, self.x11)
        self.started.append(shell)
        return shell

    def run(self, *args, env=None, unset=(), timeout=30.0):
        """Runs the shell to its end (the window-less modes); returns the ShellProcess, with
        .returncode, .stdout() and .stderr()."""
        shell = self.start(*args, env=env, unset=unset)
        shell.returncode = shell.wait_exit(timeout)
        return shell

    def close(self, failed):
        if failed and any(s.alive() for s in self.started):
            self.x11.screenshot(self.test_name + "-failure")
        for shell in self.started:
            shell.stop()


@pytest.fixture
def shell(request, sandbox, x11):
    launcher = ShellLauncher(sandbox, x11, request.node.name)
    yield launcher
    launcher.close(_failed(request))
