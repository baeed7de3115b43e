"""Start-up and the main window: start address, title and boot language, the start-up script,
the placeholder page, the permission policy, the WebKit environment and the window-less flags."""

import os
import subprocess
import time
import urllib.parse

import pytest

from fakeplatform import wait_until

WEBKIT_VARIABLES = ("WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE")


def page_address(settings, path, host=None, **query):
    address = "https://%s%s" % (host or settings.PLATFORM_HOST, path)
    if query:
        address += "?" + urllib.parse.urlencode(query, safe="/:,")
    return address


def descendants(pid):
    """Pids of every process below `pid`, by the parent pids in /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, encoding="utf-8", errors="replace") as f:
                stat = f.read()
        except OSError:
            continue
        parent = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def process_name(pid):
    try:
        with open("/proc/%d/comm" % pid, encoding="utf-8") as f:
            return f.read().strip()
    except OSError:
        return None


def process_environment(pid):
    with open("/proc/%d/environ" % pid, "rb") as f:
        entries = f.read().split(b"\0")
    pairs = (e.decode("utf-8", errors="replace").partition("=") for e in entries if e)
    return {name: value for name, _, value in pairs}


def web_process(shell):
    def find():
        for pid in descendants(shell.pid):
            if (process_name(pid) or "").startswith("WebKitWebProces"):
                return pid
        return None
    return wait_until(find, 20, "the shell's web process")


def window_colours(wid, sandbox, name):
    """The number of distinct colours in the window's client area, from a capture of it."""
    path = os.path.join(sandbox.artifacts, "screenshots", name + ".png")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run(["import", "-window", str(wid), path], check=True, timeout=30,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    out = subprocess.run(["identify", "-format", "%k", path], check=True, timeout=30,
                         stdout=subprocess.PIPE, text=True).stdout
    return int(out.strip())


# ------------------------------------------------------------------------------ main window

# (environment, variables removed, English title?, boot language)
LOCALE_CASES = [
    pytest.param({}, (), True, "", id="sandbox-C.UTF-8"),
    pytest.param({"LANG": "fa_IR.UTF-8"}, (), False, "fa", id="LANG-fa"),
    pytest.param({"LC_ALL": "C", "LANG": "fa_IR.UTF-8"}, (), True, "fa", id="LC_ALL-C-wins"),
    pytest.param({"LANG": "en_US.UTF-8", "LANGUAGE": ":fa:en"}, (), False, "en",
                 id="LANGUAGE-first-entry"),
    pytest.param({"LC_ALL": "C.UTF-8", "LANGUAGE": "fa", "LC_MESSAGES": "De_DE"}, ("LANG",), True,
                 "de", id="C-ignores-LANGUAGE"),
    pytest.param({"LC_MESSAGES": " fa_IR", "LANG": "xx"}, (), False, "xx",
                 id="title-trims-boot-language-does-not"),
    pytest.param({"LANG": "fa_IR.UTF-8", "ORMEL_SHARED_SIGNIN": "0"}, (), False, "fa",
                 id="shared-signin-off"),
]


@pytest.mark.parametrize("env, unset, english, boot_lang", LOCALE_CASES)
def test_main_window_opens_maximized_on_the_panel_with_title_by_locale(
        shell, x11, platform, settings, screenshot, env, unset, english, boot_lang):
    title = settings.TITLE_EN if english else settings.TITLE_FA
    run = shell.start(env=env, unset=unset)
    report = platform.wait_report(kind="panel-load", timeout=30)["data"]
    assert report["location"] == settings.PANEL_ADDRESS
    assert report["top"] is True
    assert (report["panel_url"], report["boot_lang"]) == (settings.PANEL_ADDRESS, boot_lang)

    wid = run.wait_window(title=title)
    assert run.windows() == [wid]
    wait_until(lambda: x11.is_maximized(wid), 10, "the main window to be maximized")
    size = x11.geometry(wid)
    assert size.mapped and size.width > 1280 and size.height > 800
    assert x11.decorated(wid)
    # No shared record is stored: with or without shared sign-in the window opens on the
    # start address, and the hand-off says why.
    start_line = run.wait_stderr(r"^\[ormel-signin\] start: ").string
    if env.get("ORMEL_SHARED_SIGNIN") == "0":
        assert start_line == "[ormel-signin] start: off"
    if not english:
        # The Persian title in the window manager's frame, over the fake panel.
        assert os.path.getsize(screenshot("main-window")) > 0


def test_main_window_sizes(shell, x11, platform, settings):
    run = shell.start()
    platform.wait_report(kind="panel-load", timeout=30)
    wid = run.wait_window(title=settings.TITLE_EN)
    wait_until(lambda: x11.is_maximized(wid), 10, "the main window to be maximized")
    hints = subprocess.run(["xprop", "-id", str(wid), "WM_NORMAL_HINTS"], check=True,
                           stdout=subprocess.PIPE, text=True, timeout=20).stdout
    assert "minimum size: 480 by 360" in hints, hints

    # Out of the maximized state the window takes its own inner size.
    subprocess.run(["wmctrl", "-i", "-r", hex(wid), "-b", "remove,maximized_vert,maximized_horz"],
                   check=True, timeout=20)
    wait_until(lambda: (x11.geometry(wid).width, x11.geometry(wid).height) == (1280, 800), 10,
               "the 1280 x 800 inner size")
    assert not x11.is_maximized(wid) and x11.decorated(wid)


# ------------------------------------------------------------------------------ start address

def test_start_up_script_runs_first_in_the_top_document_only(shell, platform, settings):
    # Quotes, a backslash, an apostrophe, Persian letters and a zero-width non-joiner (a format
    # character) in the query: the page must read the address back exactly as it was typed.
    frames = ",".join([page_address(settings, "/startup/child.html"),
                       page_address(settings, "/startup/child.html", host="foreign.example")])
    typed = (page_address(settings, "/startup/globals.html", frames=frames)
             + "&q=\"a\\b'\u0645\u06cc\u200c\u0634\u0648\u062f\"")
    shell.start(typed, env={"LANG": "fa_IR.UTF-8"})

    top = platform.wait_report(kind="globals", timeout=30)["data"]
    assert top["first"] == {"panel_url_type": "string", "panel_url": typed,
                            "boot_lang_type": "string", "boot_lang": "fa"}
    assert top["top"] is True

    children = [platform.wait_report(kind="child", origin=origin)["data"]
                for origin in (settings.PLATFORM_ORIGIN, "https://foreign.example")]
    for child in children:
        assert child["top"] is False
        assert child["first"] == {"panel_url_type": "undefined", "boot_lang_type": "undefined",
                                  "guard_type": "undefined"}, child["origin"]


# (arguments, which of them is the start address: an index, or None for the built-in one)
START_ADDRESS_CASES = [
    pytest.param(["https://{host}:8443/startup/globals.html?x=1#top"], 0, id="same-host-port"),
    pytest.param(["https://{host}/startup/globals.html?n=1", "https://{host}/startup/globals.html?n=2"],
                 0, id="second-argument-ignored"),
    pytest.param(["https://{HOST}/startup/globals.html?caps"], 0, id="host-in-capitals"),
    pytest.param(["http://{host}/startup/globals.html"], None, id="plain-http"),
    pytest.param(["https://foreign.example/startup/globals.html"], None, id="other-host"),
    pytest.param(["https://{host}.foreign.example/startup/globals.html"], None, id="look-alike-host"),
    pytest.param(["--ormel-signin-state=1"], None, id="flag-with-value"),
    pytest.param(["--ORMEL-SIGNOUT"], None, id="flag-in-capitals"),
]


@pytest.mark.parametrize("args, chosen", START_ADDRESS_CASES)
def test_start_address_from_the_first_argument(shell, platform, settings, args, chosen):
    args = [a.format(host=settings.PLATFORM_HOST, HOST=settings.PLATFORM_HOST.upper())
            for a in args]
    shell.start(*args)
    if chosen is not None:
        report = platform.wait_report(kind="globals", timeout=30)["data"]
        assert report["first"]["panel_url"] == args[chosen]  # as typed, not normalised
        assert report["location"].lower() == args[chosen].lower()
    else:
        report = platform.wait_report(kind="panel-load", timeout=30)["data"]
        assert (report["location"], report["panel_url"]) == (settings.PANEL_ADDRESS,) * 2
        assert platform.requests(path="/startup/globals.html") == []


def test_start_address_in_capitals_shows_the_placeholder_page(shell, platform, settings, sandbox):
    run = shell.start("HTTPS://" + settings.PLATFORM_HOST + settings.PANEL_PATH)
    wid = run.wait_window(title=settings.TITLE_EN)
    # The app scheme's page is an empty document: the whole client area is one colour, where
    # the panel (or WebKit's error page) would show text.
    time.sleep(2)
    assert window_colours(wid, sandbox, "placeholder") == 1
    assert run.alive()
    assert platform.requests() == []


# ------------------------------------------------------------------------------ permissions

# A test build's shell switches on WebKit's fake camera and microphone when this is "1"; the
# sandbox has no capture device, and without one no user-media permission is ever asked.
MOCK_CAPTURE = {"ORMEL_TEST_MOCK_CAPTURE": "1"}


def test_permission_requests_by_the_start_host(shell, platform, settings):
    # The page asks, then moves on through the other origins and asks again.
    hops = ["https://foreign.example", "https://deep.sub." + settings.PLATFORM_DOMAIN,
            "https://%s:8443" % settings.PLATFORM_HOST]
    shell.start(page_address(settings, "/startup/permissions.html", hops=",".join(hops)),
                env=MOCK_CAPTURE)
    answers = {}
    for origin in [settings.PLATFORM_ORIGIN] + hops:
        answers[origin] = platform.wait_report(kind="permissions", origin=origin, timeout=30)["data"]

    def geolocation(answer):
        # Code 1 is PERMISSION_DENIED; an allowed request fails later, for want of a position.
        if answer.get("outcome") != "error":
            return answer
        return "denied" if answer["code"] == 1 else "allowed"

    def user_media(answer):
        if answer == {"outcome": "stream", "tracks": ["audio", "video"]}:
            return "allowed"
        return "denied" if answer == {"outcome": "error", "name": "NotAllowedError"} else answer

    seen = {origin: {"geolocation": geolocation(r["geolocation"]),
                     "user media": user_media(r["user_media"]),
                     "notification": r["notification"]} for origin, r in answers.items()}
    expected = {}
    for origin in answers:
        on_start_host = urllib.parse.urlsplit(origin).hostname == settings.PLATFORM_HOST
        answer = "allowed" if on_start_host else "denied"
        expected[origin] = {"geolocation": answer, "user media": answer, "notification": "denied"}
    assert seen == expected
    # Media capture is switched on in the webview (navigator.mediaDevices exists only then).
    # Debian's WebKitGTK is built without WebRTC, so its switch shows nothing here.
    assert all(r["media_stream"] == "function" for r in answers.values())


# ------------------------------------------------------------------------------ environment

# (value given to each WebKit variable, None for unset) -> what the web process gets
WEBKIT_ENV_CASES = [
    pytest.param((None, None), ("1", "1"), id="both-unset"),
    pytest.param(("0", ""), ("0", ""), id="zero-and-empty-kept"),
    pytest.param((None, "0"), ("1", "0"), id="one-set"),
]


@pytest.mark.parametrize("given, seen", WEBKIT_ENV_CASES)
def test_webkit_variables_are_set_only_when_unset(shell, platform, given, seen):
    env = {name: value for name, value in zip(WEBKIT_VARIABLES, given) if value is not None}
    run = shell.start(env=env, unset=WEBKIT_VARIABLES)
    platform.wait_report(kind="panel-load", timeout=30)
    # The shell changes its own environment before WebKit starts its processes, which
    # inherit it; /proc shows a process's environment as it was at its start.
    environment = process_environment(web_process(run))
    assert tuple(environment.get(name) for name in WEBKIT_VARIABLES) == seen
    assert process_environment(run.pid).get(WEBKIT_VARIABLES[0]) == env.get(WEBKIT_VARIABLES[0])


# ------------------------------------------------------------------------------ sign-in flags

SIGNIN_FLAG_CASES = [
    pytest.param(["--ormel-signin-state"], "shared sign-in: signed out", id="state"),
    pytest.param(["https://{host}/app/x", "--ormel-signout"],
                 "shared sign-in: signed out (no record)", id="signout-after-url"),
    pytest.param(["--ormel-signout", "--x", "--ormel-signin-state"], "shared sign-in: signed out",
                 id="both-flags-state-wins"),
]


@pytest.mark.parametrize("args, line", SIGNIN_FLAG_CASES)
def test_signin_flag_runs_without_a_window(shell, platform, settings, args, line):
    args = [a.format(host=settings.PLATFORM_HOST) for a in args]
    # No display at all: a run that tried to open a window would fail to.
    run = shell.run(*args, unset=("DISPLAY",) + WEBKIT_VARIABLES)
    assert (run.returncode, run.stdout()) == (0, line + "\n"), run.stderr()
    assert "cannot open the display" not in run.stderr()
    assert platform.requests(method="GET") == []  # no page was loaded
