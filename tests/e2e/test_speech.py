"""Speech through the desktop tool: the commands of the page against a fake spd-say on PATH
that records every run."""

import os
import time

import pytest

from command_driver import QUIET, Driver
from fakeplatform import wait_until


def start(shell, platform, settings, env=None):
    drv = Driver(platform, "speech")
    process = shell.start(drv.url(settings.PLATFORM_HOST), env=dict(QUIET, **(env or {})))
    drv.wait_ready()
    return process, drv


def speak_and_wait(drv, fakes, args):
    """Speaks and returns the runs of spd-say that it made (cancel, then the speaking one)."""
    before = len(fakes.calls("spd-say"))
    assert drv.ok("tts_speak", args) is None
    runs = fakes.wait_calls("spd-say", before + 2)
    return [run["argv"][1:] for run in runs[before:]]


def test_speaking_cancels_first_then_speaks_with_its_arguments(shell, platform, settings, fakes):
    _, drv = start(shell, platform, settings)
    assert drv.ok("tts_available") is True

    cases = [
        ({"text": "  سلام world  ", "lang": "fa-IR", "rate": 0.5},
         ["-r", "-50", "-l", "fa", "--", "  سلام world  "]),
        ({"text": "hi"}, ["-r", "0", "--", "hi"]),
        ({"text": "hi", "lang": None, "rate": None}, ["-r", "0", "--", "hi"]),
        ({"text": "olá", "lang": "pt_BR", "rate": 5}, ["-r", "100", "-l", "pt", "--", "olá"]),
        # A text or tag that looks like an option stays what it is.
        ({"text": "-C --help", "lang": "-x", "rate": 0}, ["-r", "-90", "-l", "", "--", "-C --help"]),
        ({"text": "x" * 1000, "rate": 1.5}, ["-r", "50", "--", "x" * 400]),
        ({"text": "ب" * 450}, ["-r", "0", "--", "ب" * 400]),
    ]
    for args, expected in cases:
        runs = speak_and_wait(drv, fakes, args)
        assert runs == [["-C"], expected], args

    before = len(fakes.calls("spd-say"))
    assert drv.ok("tts_stop") is None
    assert [c["argv"][1:] for c in fakes.wait_calls("spd-say", before + 1)[before:]] == [["-C"]]

    # A NUL cannot reach a program's argument: the speaking run is refused, not cut short.
    for args in ({"text": "spoken\u0000hidden"}, {"text": "hi", "lang": "fa\u0000IR"}):
        before = len(fakes.calls("spd-say"))
        assert "NUL" in drv.error("tts_speak", args), args
        time.sleep(0.5)
        assert [c["argv"][1:] for c in fakes.calls("spd-say")[before:]] == [["-C"]], args


def test_blank_text_and_bad_arguments_start_nothing(shell, platform, settings, fakes):
    _, drv = start(shell, platform, settings)
    assert drv.ok("tts_speak", {"text": " " * 400}) is None
    assert drv.ok("tts_speak", {"text": "\t\n \u3000"}) is None
    # Blank within the first 400 characters: the rest is never spoken.
    assert drv.ok("tts_speak", {"text": " " * 400 + "late words"}) is None

    assert "text" in drv.error("tts_speak", {})
    assert "text" in drv.error("tts_speak", {"text": 5})
    assert "rate" in drv.error("tts_speak", {"text": "x", "rate": "fast"})
    assert "lang" in drv.error("tts_speak", {"text": "x", "lang": 7})
    time.sleep(1.0)
    assert fakes.calls("spd-say") == []


def test_without_the_tool_nothing_speaks_and_availability_stays_false(
        shell, platform, settings, fakes):
    path = fakes.path_without("spd-say")
    folder = path.split(os.pathsep)[0]
    _, drv = start(shell, platform, settings, env={"PATH": path})
    assert drv.ok("tts_available") is False
    assert drv.error("tts_speak", {"text": "hello"}) == "no tts backend"
    assert drv.ok("tts_stop") is None
    assert drv.ok("tts_available") is False

    # The tool turns up while the shell runs: speaking finds it, availability keeps its answer.
    os.symlink(os.path.join(os.environ["SANDBOX_FAKES_DIR"], "spd-say"),
               os.path.join(folder, "spd-say"))
    runs = speak_and_wait(drv, fakes, {"text": "now"})
    assert runs == [["-C"], ["-r", "0", "--", "now"]]
    assert drv.ok("tts_available") is False


def test_availability_is_probed_once_while_speaking_probes_every_time(
        shell, platform, settings, fakes, tmp_path):
    folder = tmp_path / "tools"
    folder.mkdir()
    link = folder / "spd-say"
    os.symlink(os.path.join(os.environ["SANDBOX_FAKES_DIR"], "spd-say"), link)
    rest = fakes.path_without("spd-say")
    _, drv = start(shell, platform, settings, env={"PATH": str(folder) + os.pathsep + rest})
    assert drv.ok("tts_available") is True

    os.remove(link)
    assert drv.ok("tts_available") is True
    assert drv.error("tts_speak", {"text": "gone"}) == "no tts backend"
    assert drv.ok("tts_stop") is None
    time.sleep(0.5)
    assert fakes.calls("spd-say") == []
