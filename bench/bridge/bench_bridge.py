#!/usr/bin/python3
"""The command bridge against the two bare WebKitGTK floors, side by side in one run.

Runs inside the e2e sandbox (the fake platform serves the benchmark page on the platform's
origin, where the access list admits the calls):

    tests/sandbox/run --name bench_bridge -- /usr/bin/python3 bench/bridge/bench_bridge.py

with QUILLET_BUILD_DIR naming a build with QUILLET_BENCH=ON. Each round runs the page once in
the bare harness's user-message floor ("floor", a bare web process extension), once in its
script-message floor ("bare") and once in the shell ("loom"), one after the other:
  (a) the round trip of a cached `tts_available`, from page script to resolved promise, with
      1, 16 and 256 calls in flight, timed in batches (page timers are coarsened to 1 ms):
      median batch mean;
  (b) the throughput of distinct 1 MiB and 8 MiB string arguments, in MiB/s;
  (c) with --listens N, in the shell only: N small calls in flight at once, then N listens
      and their N unlistens in flight, the listens against the small calls.
The figures are ratios of the shell against each floor (medians over the rounds).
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


IN_FLIGHT = (1, 16, 256)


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
    apis = ("floor", "bare", "loom")
    runs = {api: [] for api in apis}
    for round_no in range(args.rounds):
        for api in apis:
            if api == "loom":
                argv = [shell, page + api]
            else:
                argv = [harness, "--timeout", str(int(args.timeout))] + (
                    ["--floor"] if api == "floor" else []) + [page + api]
            report = run_page(argv, platform, args.timeout, log_dir, "%s-%d" % (api, round_no))
            rt, tp = report["round_trip"], report["throughput"]
            print("round %d %-5s round trip %s ms   strings 1 MiB %.1f, 8 MiB %.1f MiB/s" % (
                round_no + 1, api,
                " / ".join("%.4f" % rt["in_flight_%d" % k]["median_ms"] for k in IN_FLIGHT),
                tp["mib_1"]["median_mib_per_s"], tp["mib_8"]["median_mib_per_s"]), flush=True)
            ls = report.get("listening")
            if ls:
                print("             %d in flight: small calls %.0f ms, listens %.0f ms, unlistens %.0f ms"
                      % (ls["count"], ls["calls_ms"], ls["listens_ms"], ls["unlistens_ms"]), flush=True)
            runs[api].append(report)
            time.sleep(0.5)

    def med(api, *path):
        values = []
        for r in runs[api]:
            for key in path:
                r = r[key]
            values.append(r)
        return statistics.median(values)

    print()
    print("(a) round trip, median batch mean, ms per call; ratio of the bridge to each floor (goal <= 1.2x the floor)")
    for k in IN_FLIGHT:
        floor, bare, loom = (med(api, "round_trip", "in_flight_%d" % k, "median_ms") for api in apis)
        print("    %3d in flight: bridge %.4f, floor %.4f, bare %.4f   bridge/floor %.2fx  bridge/bare %.2fx"
              % (k, loom, floor, bare, loom / floor, loom / bare))
    print("(b) string arguments, MiB/s; ratio of the bridge to each floor (goal >= 0.8x the floor)")
    for size in (1, 8):
        floor, bare, loom = (med(api, "throughput", "mib_%d" % size, "median_mib_per_s") for api in apis)
        print("    %d MiB: bridge %.1f, floor %.1f, bare %.1f   bridge/floor %.2fx  bridge/bare %.2fx"
              % (size, loom, floor, bare, loom / floor, loom / bare))
    if args.listens:
        calls = statistics.median(r["listening"]["calls_ms"] for r in runs["loom"])
        listens = statistics.median(r["listening"]["listens_ms"] for r in runs["loom"])
        unlistens = statistics.median(r["listening"]["unlistens_ms"] for r in runs["loom"])
        print("(c) %d in flight: listens %.2fx and unlistens %.2fx the time of as many small calls"
              % (args.listens, listens / calls, unlistens / calls))


if __name__ == "__main__":
    main()
