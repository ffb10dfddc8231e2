#!/usr/bin/env python3
"""Pictures whose height is not a whole number of macroblocks: vexa-view.exe with the real
VexaSDK.dll under Wine shows a live H.264 stream of SMPTE bars at 640x360 (coded as 368 rows
with a cropping window) and at 1280x720, through each renderer the chain can be made to
take (Direct3D 9 as it is, DirectDraw 7 without d3d9, GDI without both). The bars across
the top and the white and black fields of the bottom rows must show in their colours: a
renderer that took the picture for 368 rows reads its colour planes from the wrong place
and paints the bottom green.

  picture_size_check.py WINE_RUN FOLDER
FOLDER holds vexa-view.exe and VexaSDK.dll.
"""
import os
import socket
import subprocess
import sys

from live_peers import bar_colour
from render_check import Screen, View

HERE = os.path.dirname(os.path.abspath(__file__))
SIZES = ["640x360", "1280x720"]
RENDERERS = [("direct3d", ""), ("directdraw", "d3d9="), ("gdi", "d3d9=;ddraw=")]
# Window points (fractions) of GStreamer's SMPTE pattern: six of the seven bars of the top
# two thirds, then the white and black fields of its bottom quarter, down to its last rows.
POINTS = [(0.05, 0.33, "white"), (0.21, 0.33, "yellow"), (0.35, 0.33, "cyan"), (0.5, 0.33, "green"),
          (0.64, 0.33, "magenta"), (0.78, 0.33, "red"), (0.95, 0.33, "blue"),
          (0.25, 0.85, "white"), (0.25, 0.97, "white"), (0.6, 0.85, "black"), (0.6, 0.97, "black")]


def shows_pattern(view):
    wrong = []
    for x, y, expected in POINTS:
        colour = view.pixel(x, y)
        if bar_colour(colour) != expected:
            wrong.append("(%.2f, %.2f) reads %s, not %s" % (x, y, colour, expected))
    return "; ".join(wrong)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def check(wine_run, folder, size):
    port = free_port()
    server = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "peers", "gst_rtsp_server.py"), str(port),
                               "--size", size], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    failures = []
    try:
        line = server.stdout.readline().strip()
        if not line.startswith("listening"):
            return ["%s: the RTSP server did not start: %s" % (size, line)]
        for name, overrides in RENDERERS:
            view = View(wine_run, folder, (port, 80, "live"), overrides)
            try:
                view.expect("window 0")
                failure = view.wait_for("the pattern", lambda: shows_pattern(view))
            except RuntimeError as error:
                failure = str(error)
            closed = view.close()
            print("%s, %s: %s" % (size, name, failure or "ok"), flush=True)
            failures += ["%s, %s: %s" % (size, name, text) for text in (failure, closed) if text]
    finally:
        server.kill()
        server.wait()
    return failures


def main():
    wine_run, folder = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    failures = []
    with Screen(24) as display:
        os.environ["DISPLAY"] = display
        for size in SIZES:
            failures += check(wine_run, folder, size)
    for failure in failures:
        print("FAIL " + failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
