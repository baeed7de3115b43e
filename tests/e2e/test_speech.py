"""Speech through the desktop tool: the commands of the page against a fake spd-say on PATH
that records every run."""

import json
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


# ------------------------------------------------------------------------------ a slow tool

CANCEL_BOUND = 5  # seconds the shell gives spd-say -C before it ends the run

# Core commands, one after the other with a short pause, for `ms` milliseconds; each sample is
# [Unix time of the answer, round trip in ms].
PROBE = """
async function probe(ms) {
  const samples = [];
  const until = performance.now() + ms;
  while (performance.now() < until) {
    const t0 = performance.now();
    await invoke("plugin:app|version");
    samples.push([Date.now() / 1000, performance.now() - t0]);
    await new Promise(r => setTimeout(r, 10));
  }
  return samples;
}
// The same while `work` runs.
async function probe_while(work) {
  let done = false;
  work.then(() => { done = true; }, () => { done = true; });
  const samples = [];
  while (!done) {
    const t0 = performance.now();
    await invoke("plugin:app|version");
    samples.push([Date.now() / 1000, performance.now() - t0]);
    await new Promise(r => setTimeout(r, 10));
  }
  return samples;
}
function settle(promise) {
  return promise.then(v => ({ok: v, at: Date.now() / 1000}),
                      e => ({error: String(e), at: Date.now() / 1000}));
}
"""

SLOW_CANCEL_JOB = PROBE + """
const idle = await probe(2000);
const speak = settle(invoke("tts_speak", {text: "hello"}));
const stop = settle(invoke("tts_stop", {}));
const during = await probe(15000);
return {idle: idle, during: during, speak: await speak, stop: await stop};
"""


def ended_cancels(sandbox):
    try:
        with open(os.path.join(sandbox.log_dir, "spd-say-ended.log"), encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


@pytest.fixture(autouse=True)
def fresh_ended_log(sandbox):
    path = os.path.join(sandbox.log_dir, "spd-say-ended.log")
    if os.path.exists(path):
        os.remove(path)


def process_gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ", 1)[1].startswith("Z")
    except FileNotFoundError:
        return True


def record_figures(sandbox, name, got, **more):
    """The worst round trip of a core command while the tool ran, against the same shell idle
    just before; kept in the artifacts and printed."""
    idle_worst = max(ms for _, ms in got["idle"])
    during_worst = max(ms for _, ms in got["during"])
    figures = dict(idle_worst_ms=round(idle_worst, 1), during_worst_ms=round(during_worst, 1),
                   ratio=round(during_worst / max(idle_worst, 0.1), 2),
                   samples=[len(got["idle"]), len(got["during"])], **more)
    with open(os.path.join(sandbox.artifacts, name + ".json"), "w") as f:
        json.dump(figures, f)
    print(name, figures)


def test_a_hanging_cancel_never_holds_the_main_thread(shell, platform, settings, fakes, sandbox):
    _, drv = start(shell, platform, settings, env={"FAKE_SPD_SAY_CANCEL_SECONDS": "15"})
    result = drv.run(SLOW_CANCEL_JOB, timeout=90)
    assert result["ok"], result.get("error")
    got = result["value"]
    runs = fakes.calls("spd-say")

    # Core commands were answered while the cancel run hung, all the way through.
    first_cancel = runs[0]["time"]
    answered_meanwhile = [t for t, _ in got["during"] if first_cancel < t < got["speak"]["at"]]
    assert answered_meanwhile, "no core command answered while spd-say -C ran"
    record_figures(sandbox, "speech-hanging-cancel", got)

    # Each cancel run was ended at the bound, and its call answered so; nothing was spoken.
    timed_out = "spd-say -C did not end within %d s" % CANCEL_BOUND
    assert got["speak"]["error"] == timed_out
    assert got["stop"]["error"] == timed_out
    assert [run["argv"][1:] for run in runs] == [["-C"], ["-C"]]
    assert ended_cancels(sandbox) == []
    wait_until(lambda: all(process_gone(run["pid"]) for run in runs), 10, "the cancel runs to end")


BURST_JOB = PROBE + """
const idle = await probe(1000);
const texts = Array.from({length: %(calls)d}, (_, i) => "text " + i);
const burst = Promise.all(texts.map(t => invoke("tts_speak", {text: t})));
const during = await probe_while(burst);
const spoken = await burst;
const stopped = await Promise.all([invoke("tts_speak", {text: "never heard"}), invoke("tts_stop", {})]);
return {spoken: spoken, stopped: stopped, idle: idle, during: during};
"""


def test_a_burst_is_spoken_in_order_each_after_its_cancel_has_ended(
        shell, platform, settings, fakes, sandbox):
    calls = 60
    _, drv = start(shell, platform, settings, env={"FAKE_SPD_SAY_CANCEL_SECONDS": "0.05"})
    result = drv.run(BURST_JOB % {"calls": calls}, timeout=120)
    assert result["ok"], result.get("error")
    got = result["value"]
    assert (got["spoken"], got["stopped"]) == ([None] * calls, [None, None])

    runs = fakes.calls("spd-say")
    wait_until(lambda: len(ended_cancels(sandbox)) >= sum(r["argv"][1:] == ["-C"] for r in runs),
               10, "every cancel run to end")
    ended = {e["pid"]: e["time"] for e in ended_cancels(sandbox)}
    cancels = sorted((r for r in runs if r["argv"][1:] == ["-C"]), key=lambda r: r["time"])
    speaking = {r["argv"][-1]: r for r in runs if r["argv"][1:] != ["-C"]}
    texts = ["text %d" % i for i in range(calls)] + ["never heard"]
    # One cancel per call, each ended before the next call's began; every text reaches the tool,
    # started after its own call's cancel had ended. (A speaking run logs when it has started,
    # which may be after the next call's cancel began: only these orders are fixed.)
    assert len(cancels) == calls + 2 and sorted(speaking) == sorted(texts)
    for before, after in zip(cancels, cancels[1:]):
        assert ended[before["pid"]] <= after["time"], (before, after)
    for i, text in enumerate(texts):
        assert ended[cancels[i]["pid"]] <= speaking[text]["time"], text
    record_figures(sandbox, "speech-burst", result["value"], tool_runs=len(runs))
