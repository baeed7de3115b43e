#!/usr/bin/python3
"""Watches the screen for the benchmark page's colour and prints when it first shows.

    paint_watch.py RRGGBB "x,y;x,y;..." TIMEOUT_S      (the points on one row)

It connects to the X display, checks that none of the points shows the colour yet, prints
"ready", and then reads the points from the root window (the screen as the X server holds it:
without a compositor that is what a user sees) until every one of them shows the colour. It
then prints the wall-clock time of that sample and the mean time between samples, in seconds:
"<time> <period>". It prints "timeout" when the colour does not show within TIMEOUT_S, and
"already" when it is there before the program under test has started.
"""

import sys
import time

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

# Software rendering paints the page's colours exactly; the margin allows for dithering.
MARGIN = 2


def main():
    colour = tuple(int(sys.argv[1][i:i + 2], 16) for i in (0, 2, 4))
    points = [tuple(int(v) for v in p.split(",")) for p in sys.argv[2].split(";")]
    timeout = float(sys.argv[3])
    root = Gdk.get_default_root_window()

    # The points lie on one row: one read of the span between them per sample.
    if len({y for _, y in points}) != 1:
        sys.exit("the points must lie on one row")
    left, right, row = min(x for x, _ in points), max(x for x, _ in points), points[0][1]

    def shows():
        pixbuf = Gdk.pixbuf_get_from_window(root, left, row, right - left + 1, 1)
        if pixbuf is None:
            return False
        data, channels = pixbuf.get_pixels(), pixbuf.get_n_channels()
        for x, _ in points:
            pixel = data[(x - left) * channels:(x - left) * channels + 3]
            if any(abs(a - b) > MARGIN for a, b in zip(pixel, colour)):
                return False
        return True

    if shows():
        print("already", flush=True)
        return 1
    print("ready", flush=True)
    deadline = time.monotonic() + timeout
    samples, first = 0, time.monotonic()
    while time.monotonic() < deadline:
        seen = shows()
        now = time.time()
        samples += 1
        if seen:
            print("%.6f %.6f" % (now, (time.monotonic() - first) / samples), flush=True)
            return 0
        time.sleep(0.0005)
    print("timeout", flush=True)
    return 1


if __name__ == "__main__":
    sys.exit(main())
