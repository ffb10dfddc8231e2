#!/usr/bin/env python3
"""Quitting while pictures are drawn: vexa-view.exe with the real VexaSDK.dll under Wine shows
a live RTSP stream of colour bars and is told to quit, again and again, at the points where
the live thread is busiest with its renderer: while pictures come (bars on screen) and just
after the window opened, before the first picture. Each run must print "bye" and end with
code 0 (a crash in the release of the renderer ends it before "bye", with its exception code
or a signal). Run for each renderer the chain can be made to take: Direct3D 9 as it is,
DirectDraw 7 without d3d9.

  quit_check.py WINE_RUN FOLDER [RUNS]
FOLDER holds vexa-view.exe and VexaSDK.dll.
"""
import os
import signal
import socket
import subprocess
import sys

from render_check import Screen, View

HERE = os.path.dirname(os.path.abspath(__file__))

# The peer's live SMPTE pattern (full-strength bars): its second bar, yellow, a colour no
# placeholder of the window has.
YELLOW = (255, 255, 0)
SECOND_BAR = (3 / 14, 1 / 3)


def shows_bars(view):
    colour = view.pixel(*SECOND_BAR)
    return "" if all(abs(v - c) <= 40 for v, c in zip(colour, YELLOW)) else "second bar reads %s" % (colour,)


def quit_view(view):
    """'' when vexa-view said "bye" (the renderers are released by then) and ended with 0.
    Wine's server sends SIGKILL to the Unix process of every Windows process whose threads
    have all ended, and on a loaded machine it can arrive before the process has finished
    exiting on its own: after "bye" that -9 is a finished program, while a crash shows as its
    exception code or another signal."""
    try:
        view.command("quit", "bye")
        code = view.process.wait(timeout=30)
    except (RuntimeError, OSError, subprocess.TimeoutExpired) as error:
        view.process.kill()
        view.process.wait()
        return "did not end cleanly on quit: %s" % error
    return "" if code in (0, -signal.SIGKILL) else "ended with %d" % code


RENDERERS = [("direct3d", ""), ("directdraw", "d3d9=")]
MOMENTS = ["while pictures are drawn", "before the first picture"]


def run_once(wine_run, folder, port, overrides, moment):
    view = View(wine_run, folder, (port, 80, "live"), overrides)
    try:
        view.expect("window 0")
        if moment == MOMENTS[0]:
            failure = view.wait_for("bars", lambda: shows_bars(view))
            if failure:
                view.close()
                return failure
    except RuntimeError as error:
        view.close()
        return str(error)
    return quit_view(view)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    wine_run, folder = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    port = free_port()
    server = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "peers", "gst_rtsp_server.py"), str(port)],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    failures = []
    try:
        line = server.stdout.readline().strip()
        if not line.startswith("listening"):
            sys.exit("the RTSP server did not start: " + line)
        with Screen(24) as display:
            os.environ["DISPLAY"] = display
            for name, overrides in RENDERERS:
                for moment in MOMENTS:
                    for run in range(runs):
                        failure = run_once(wine_run, folder, port, overrides, moment)
                        print("%s, quit %s, run %d: %s" % (name, moment, run + 1, failure or "ok"), flush=True)
                        if failure:
                            failures.append("%s, quit %s, run %d: %s" % (name, moment, run + 1, failure))
    finally:
        server.kill()
        server.wait()
    for failure in failures:
        print("FAIL " + failure)
    print("%d failed" % len(failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
