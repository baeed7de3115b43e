#!/usr/bin/python3
"""The command bridge against the bare WebKitGTK script-message floor, side by side in one run.

Runs inside the e2e sandbox (the fake platform serves the benchmark page on the platform's
origin, where the access list admits the calls):

    tests/sandbox/run --name bench_bridge -- /usr/bin/python3 bench/bridge/bench_bridge.py

with QUILLET_BUILD_DIR naming a build with QUILLET_BENCH=ON. Each round runs the page once in
the bare harness (bench/harness) and once in the shell, alternately:
  (a) the round trip of a cached `tts_available`, from page script to resolved promise, timed
      in batches (page timers are coarsened to 1 ms): median and worst batch mean;
  (b) the throughput of distinct 1 MiB string arguments, in MiB/s;
  (c) with --listens N, in the shell only: N small calls in flight at once, then N listens
      and their N unlistens in flight, the listens against the small calls.
The figures are ratios of the shell against the bare harness.
"""

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import time

SOURCE = os.environ.get("QUILLET_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
from fakeplatform import FakePlatform  # noqa: E402


def run_page(argv, platform, timeout, log_dir, name):
    before = platform.mark()
    with open(os.path.join(log_dir, name + ".stderr"), "wb") as err:
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=err, start_new_session=True)
    try:
        report = platform.wait_report(kind="bench-bridge", after=before, timeout=timeout)["data"]
    finally:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
            proc.wait(timeout=5)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    if "error" in report:
        raise SystemExit("%s: the page failed: %s" % (name, report["error"]))
    return report


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--batch", type=int, default=500, help="calls per timed batch")
    parser.add_argument("--batches", type=int, default=30, help="timed batches per run")
    parser.add_argument("--strings", type=int, default=32, help="1 MiB strings per pass")
    parser.add_argument("--passes", type=int, default=5)
    parser.add_argument("--listens", type=int, default=0, help="listens in flight at once (c)")
    parser.add_argument("--timeout", type=float, default=240)
    args = parser.parse_args()

    build = os.environ.get("QUILLET_BUILD_DIR") or os.path.join(SOURCE, "build", "default")
    settings = {}
    exec(open(os.path.join(build, "generated", "settings.py")).read(), settings)
    shell = os.path.join(build, "ormel-quillet")
    harness = os.path.join(build, "bench", "harness", "bench_harness")
    for binary in (shell, harness):
        if not os.access(binary, os.X_OK):
            raise SystemExit("not built: %s" % binary)
    log_dir = os.environ.get("SANDBOX_ARTIFACTS") or "/tmp"
    os.makedirs(log_dir, exist_ok=True)

    platform = FakePlatform()
    platform.reset()
    query = "batch=%d&batches=%d&strings=%d&passes=%d&listens=%d" % (
        args.batch, args.batches, args.strings, args.passes, args.listens)
    page = "https://%s/bridge/bench.html?%s&api=" % (settings["PLATFORM_HOST"], query)
    runs = {"bare": [], "loom": []}
    for round_no in range(args.rounds):
        for api in ("bare", "loom"):
            argv = [harness, "--timeout", str(int(args.timeout)), page + api] if api == "bare" \
                else [shell, page + api]
            report = run_page(argv, platform, args.timeout, log_dir, "%s-%d" % (api, round_no))
            rt, tp = report["round_trip"], report["throughput"]
            print("round %d %-4s  round trip median %.4f ms worst %.4f ms (%d calls)   "
                  "1 MiB strings %.1f MiB/s" % (round_no + 1, api, rt["median_ms"], rt["worst_ms"],
                                                 rt["calls"], tp["median_mib_per_s"]), flush=True)
            ls = report.get("listening")
            if ls:
                print("             %d in flight: small calls %.0f ms, listens %.0f ms, unlistens %.0f ms"
                      % (ls["count"], ls["calls_ms"], ls["listens_ms"], ls["unlistens_ms"]), flush=True)
            runs[api].append(report)
            time.sleep(0.5)

    def med(api, field, sub):
        return statistics.median(r[field][sub] for r in runs[api])

    bare_rt, loom_rt = med("bare", "round_trip", "median_ms"), med("loom", "round_trip", "median_ms")
    bare_worst, loom_worst = med("bare", "round_trip", "worst_ms"), med("loom", "round_trip", "worst_ms")
    bare_tp = med("bare", "throughput", "median_mib_per_s")
    loom_tp = med("loom", "throughput", "median_mib_per_s")
    print()
    print("(a) round trip, median of batch means: bridge %.4f ms, bare %.4f ms, ratio %.2fx "
          "(goal <= 1.3x)" % (loom_rt, bare_rt, loom_rt / bare_rt))
    print("    worst batch mean:                  bridge %.4f ms, bare %.4f ms, ratio %.2fx"
          % (loom_worst, bare_worst, loom_worst / bare_worst))
    print("(b) 1 MiB string arguments: bridge %.1f MiB/s, bare %.1f MiB/s, ratio %.2fx "
          "(goal >= 0.8x)" % (loom_tp, bare_tp, loom_tp / bare_tp))
    if args.listens:
        calls = statistics.median(r["listening"]["calls_ms"] for r in runs["loom"])
        listens = statistics.median(r["listening"]["listens_ms"] for r in runs["loom"])
        unlistens = statistics.median(r["listening"]["unlistens_ms"] for r in runs["loom"])
        print("(c) %d in flight: listens %.2fx and unlistens %.2fx the time of as many small calls"
              % (args.listens, listens / calls, unlistens / calls))


if __name__ == "__main__":
    main()
