"""The injected page script in a real WebKit window: the speech bridge answers the page and its
trusted frames and no one else, and the scope guard sends launcher landings back to the start
address, with its loop breaker.

Speech reaches the fake spd-say (its log is the evidence); the pages report to the fake platform.
Shared sign-in is off throughout, so the main window opens straight on its start address.
"""

import json
import os
import time
import urllib.parse

import pytest

from fakeplatform import wait_until

SIGNIN_OFF = {"ORMEL_SHARED_SIGNIN": "0"}
PAGES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pages", "scripts")


def page_text(name):
    with open(os.path.join(PAGES, name), encoding="utf-8") as f:
        return f.read()


def page_script_copy(sandbox, settings):
    """The injected page script as the build embeds it: both pieces, the domain written in."""
    parts = []
    for name in ("desktop-bridge.js", "scope-guard.js"):
        with open(os.path.join(sandbox.source_dir, "scripts", name), encoding="utf-8") as f:
            parts.append(f.read().replace("@PLATFORM_DOMAIN@", settings.PLATFORM_DOMAIN))
    text = "".join(parts)
    assert "</script" not in text.lower()
    return text


def with_second_copy(html, script):
    """The page with a second copy of the page script, run before any of its own scripts."""
    return html.replace("<head>", "<head>\n<script>" + script + "</script>", 1)


def reports_of(platform, kind):
    return [r["data"] for r in platform.reports() if r["data"].get("kind") == kind]


def record_of(landing):
    return None if landing["record"] is None else json.loads(landing["record"])


# ------------------------------------------------------------------------------ scope guard

class Plan:
    """Serves the landing page at the given paths and a plan of steps for it to take, starts
    the shell on its built-in start address and collects where the window stayed."""

    def __init__(self, platform, shell):
        self.platform = platform
        self.shell = shell

    def run(self, steps, paths, html=None, timeout=60.0):
        html = html or page_text("landing.html")
        for path in set(paths) | {"/app/quillet"}:
            self.platform.page(path, html)
        self.platform.route("GET", "/scripts/plan.json", json=steps)
        self.shell.start(env=SIGNIN_OFF)
        self.platform.wait_report(kind="plan-done", timeout=timeout)
        return reports_of(self.platform, "stayed")


@pytest.fixture
def plan(platform, shell):
    return Plan(platform, shell)


def test_launcher_landings_go_back_with_their_history_entry_replaced(plan, settings):
    start = settings.PANEL_ADDRESS
    stayed = plan.run([{"go": "/"}, {"go": "/index.html"}, {"go": "/home"}],
                      ["/", "/index.html", "/home"])
    # Each step pushes one entry; the bounce replaces the launcher's, so the count grows by one.
    assert [(s["location"], s["history_length"]) for s in stayed] == [
        (start, 1), (start, 2), (start, 3), (start, 4)]
    assert all(s["guard"] and s["panel_url"] == start for s in stayed)
    assert [record_of(s) and record_of(s)["n"] for s in stayed] == [None, 1, 2, 3]


def test_loop_breaker_stops_after_three_bounces_and_starts_anew_after_15_s(plan, settings):
    start = settings.PANEL_ADDRESS
    launcher = settings.PLATFORM_ORIGIN + "/"
    # After the fourth landing stays, the fifth comes more than 15 s after the third bounce.
    stayed = plan.run([{"go": "/"}] * 4 + [{"go": "/", "wait_ms": 15000}], ["/"])
    assert [s["location"] for s in stayed] == [start] * 4 + [launcher, start]
    third = record_of(stayed[3])
    assert third["n"] == 3
    # The landing that stayed left the record as the third bounce wrote it.
    assert record_of(stayed[4]) == third
    assert stayed[4]["history_length"] == 5
    fresh = record_of(stayed[5])
    assert fresh["n"] == 1 and fresh["t"] - third["t"] >= 15000


def test_keep_parameters_and_the_own_panel_are_left_alone(plan, settings):
    origin = settings.PLATFORM_ORIGIN
    steps = ["/?auth=1", "/index.html?ticket=abc", "/app/quillet/deep?x=1", "/app/other",
             "/home?next=%2Fapp%2Fother", "/app/other"]
    stayed = plan.run([{"go": step} for step in steps],
                      ["/", "/index.html", "/home", "/app/quillet/deep", "/app/other"])
    assert [(s["location"], s["history_length"]) for s in stayed] == [
        (settings.PANEL_ADDRESS, 1),
        (origin + "/?auth=1", 2),
        (origin + "/index.html?ticket=abc", 3),
        (origin + "/app/quillet/deep?x=1", 4),
        # Another panel reached from a page of our own stays...
        (origin + "/app/other", 5),
        (origin + "/home?next=%2Fapp%2Fother", 6),
        # ... but reached from the launcher it goes back, in place of its entry.
        (settings.PANEL_ADDRESS, 7),
    ]
    assert stayed[5]["referrer"] == origin + "/app/other"
    assert [s["record"] for s in stayed[:6]] == [None] * 6
    assert record_of(stayed[6])["n"] == 1


def test_a_second_run_of_the_start_up_script_in_one_document_does_nothing(platform, shell, settings):
    # The panel moves its address to the launcher path without loading anything, then reopens
    # its document: WebKit runs the start-up script again in the same window. A guard that
    # ran a second time would now see a launcher landing and bounce.
    platform.page("/app/quillet", page_text("reopen.html"))
    shell.start(env=SIGNIN_OFF)
    stayed = platform.wait_report(kind="stayed", timeout=30)["data"]
    assert stayed == {"kind": "stayed", "location": settings.PLATFORM_ORIGIN + "/",
                      "history_length": 1, "record": None, "desktop": True,
                      "target_type": "function"}
    assert len(platform.requests(path="/app/quillet")) == 1


# ------------------------------------------------------------------------------ speech bridge

def speech_address(settings, path="/scripts/speech.html", **params):
    """The speech page's address on the platform origin; list values repeat a parameter."""
    pairs = []
    for name, value in params.items():
        for item in value if isinstance(value, list) else [value]:
            pairs.append((name, item if isinstance(item, str) else json.dumps(item)))
    return settings.PLATFORM_ORIGIN + path + "?" + urllib.parse.urlencode(pairs)


def speaker(origin, tag):
    return origin + "/scripts/speaker.html?" + urllib.parse.urlencode(
        {"tag": tag, "text": "frame " + tag})


def speak(text, **members):
    return dict({"type": "ormel.tts.speak", "text": text}, **members)


def spoken(fakes):
    """The texts that spd-say was asked to speak (the cancelling "-C" runs left out)."""
    return [argv[-1] for argv in fakes.argvs("spd-say") if argv != ["-C"]]


def wait_spoken(fakes, text, timeout=20.0):
    """Waits until `text` has been spoken, then a little longer for anything that would
    still follow it, and returns everything spoken."""
    wait_until(lambda: text in spoken(fakes), timeout, "spd-say to speak %r" % text)
    time.sleep(1.0)
    return spoken(fakes)


def test_speech_from_the_page_and_its_trusted_frames_reaches_spd_say(platform, shell, fakes,
                                                                      settings):
    domain = settings.PLATFORM_DOMAIN
    trusted = {
        "same-origin": settings.PLATFORM_ORIGIN,
        "sibling": "https://" + settings.SIBLING_HOST,
        "deeper-subdomain-other-port": "https://deep.sub.%s:8443" % domain,
        "bare-domain": "https://" + domain,
        "loopback-address": "https://127.0.0.1",
    }
    untrusted = {
        "foreign": "https://foreign.example",
        "domain-as-label": "https://%s.foreign.example" % domain,
        "domain-as-suffix": "https://evil" + domain,
    }
    frames = [speaker(origin, tag) for tag, origin in {**trusted, **untrusted}.items()]
    address = speech_address(
        settings, tag="frames", say=[speak("from the page", lang="en-US", rate=1.5)],
        frame=frames, sandboxed=[speaker(settings.PLATFORM_ORIGIN, "sandboxed")], last="the end")
    shell.start(address, env=SIGNIN_OFF)

    done = platform.wait_report(kind="speech-done", timeout=30)["data"]
    assert done["frames"] == len(frames) + 1
    said = wait_spoken(fakes, "the end")
    expected = ["from the page", "the end"] + ["frame " + tag for tag in trusted]
    assert sorted(said) == sorted(expected)
    # Language and rate of the page's message reach the tool.
    page_run = [argv for argv in fakes.argvs("spd-say") if argv[-1] == "from the page"]
    assert page_run[0][:4] == ["-r", "50", "-l", "en"]

    # Every frame did post; the pong went back to the trusted ones only, at their own origin.
    posted = {r["tag"]: r for r in reports_of(platform, "frame-posted")}
    assert set(posted) == set(trusted) | set(untrusted) | {"sandboxed"}
    assert posted["sandboxed"]["origin"] == "null"
    assert all(r["bridge"] == "undefined" for r in posted.values())
    pongs = {r["tag"]: r["from"] for r in reports_of(platform, "frame-pong")}
    assert pongs == {tag: settings.PLATFORM_ORIGIN for tag in trusted}
    assert len(reports_of(platform, "pong")) == 1


@pytest.mark.parametrize("speech", ["available", "missing"])
def test_a_ping_is_answered_only_when_speech_is_available(platform, shell, fakes, settings,
                                                          speech):
    env = dict(SIGNIN_OFF)
    if speech == "missing":
        env["PATH"] = fakes.path_without("spd-say")
    shell.start(speech_address(settings, tag=speech, say=[speak("hello")]), env=env)
    page = platform.wait_report(kind="speech-page", timeout=30)["data"]
    assert (page["desktop"], page["loom"]) == (True, "object")
    platform.wait_report(kind="speech-done", timeout=10)
    if speech == "available":
        assert len(reports_of(platform, "pong")) == 1
        assert wait_spoken(fakes, "hello") == ["hello"]
    else:
        assert reports_of(platform, "pong") == []
        assert len(reports_of(platform, "no-pong")) == 1


def test_a_window_labelled_ormel_game_speaks_nothing(platform, shell, fakes, settings):
    def opened(tag, label):
        args = {"url": speech_address(settings, tag=tag, say=[speak("words of " + tag)])}
        if label:
            args["label"] = label
        return args

    # The default label, and for contrast a label the access list covers.
    shell.start(speech_address(settings, tag="main", open=[opened("game", None),
                                                           opened("battle", "ormel-battle-1")]),
                env=SIGNIN_OFF)
    for label in (None, "ormel-battle-1"):
        assert platform.wait_report(kind="opened", label=label, timeout=30)["data"]["ok"], label
    for tag in ("game", "battle"):
        page = platform.wait_report(kind="speech-page", tag=tag, timeout=30)["data"]
        assert page["desktop"] is True, tag
        platform.wait_report(kind="speech-done", tag=tag, timeout=10)
    said = wait_spoken(fakes, "words of battle")
    assert said == ["words of battle"]
    assert sorted(r["tag"] for r in reports_of(platform, "pong")) == ["battle", "main"]
    assert [r["tag"] for r in reports_of(platform, "no-pong")] == ["game"]


def test_a_second_copy_of_the_bridge_speaks_once(platform, shell, fakes, sandbox, settings):
    html = with_second_copy(page_text("speech.html"), page_script_copy(sandbox, settings))
    platform.page("/scripts/speech-twice.html", html)
    shell.start(speech_address(settings, path="/scripts/speech-twice.html", tag="twice",
                               say=[speak("only once")], last="the end"), env=SIGNIN_OFF)
    platform.wait_report(kind="speech-done", timeout=30)
    assert wait_spoken(fakes, "the end") == ["only once", "the end"]
    assert len(reports_of(platform, "pong")) == 1
