#!/usr/bin/env python3
"""Quitting while pictures are drawn: vexa-view.exe with the real VexaSDK.dll under Wine shows
a live RTSP stream of colour bars and is told to quit, again and again, at the points where
the live thread is busiest with its renderer: while pictures come (bars on screen) and just
after the window opened, before the first picture. Each run must print "bye" and end with
code 0 (a crash in the release of the renderer ends it with a signal). Run for each renderer
the chain can be made to take: Direct3D 9 as it is, DirectDraw 7 without d3d9.

  quit_check.py WINE_RUN FOLDER [RUNS]
FOLDER holds vexa-view.exe and VexaSDK.dll.
"""
import os
import queue
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
W, H = 320, 240
GREY = (192, 192, 192)  # the first bar


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class View:
    def __init__(self, wine_run, folder, port, overrides):
        env = dict(os.environ)
        if overrides:
            env["WINEDLLOVERRIDES"] = overrides
        self.process = subprocess.Popen(
            [wine_run, os.path.join(folder, "vexa-view.exe"), "--size", "%dx%d" % (W, H), "127.0.0.1", str(port), "80",
             "live"], cwd=folder, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.strip())
        self.lines.put(None)

    def expect(self, prefix, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=max(0.1, deadline - time.monotonic()))
            except queue.Empty:
                continue
            if line is None:
                return None
            if line.startswith(prefix):
                return line.split()[1:]
        return None

    def send(self, text):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()

    def shows_bars(self, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.send("pixel 0 %d %d" % (W // 14, H // 3))
            answer = self.expect("pixel ")
            if answer is None:
                return False
            if all(abs(int(v) - c) <= 40 for v, c in zip(answer, GREY)):
                return True
            time.sleep(0.1)
        return False

    def quit(self):
        """'' when vexa-view said "bye" and ended with 0."""
        try:
            self.send("quit")
            said_bye = self.expect("bye", timeout=30) is not None
            code = self.process.wait(timeout=30)
        except Exception as error:
            self.process.kill()
            self.process.wait()
            return "did not end on quit: %s" % error
        if code != 0:
            return "ended with %d" % code
        return "" if said_bye else "ended without saying bye"


RENDERERS = [("direct3d", ""), ("directdraw", "d3d9=")]
MOMENTS = ["while pictures are drawn", "before the first picture"]


def run_once(wine_run, folder, port, overrides, moment):
    view = View(wine_run, folder, port, overrides)
    if view.expect("window 0") is None:
        view.quit()
        return "no window"
    if moment == MOMENTS[0] and not view.shows_bars():
        view.quit()
        return "no bars"
    return view.quit()


def main():
    wine_run, folder = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    work = tempfile.mkdtemp(prefix="quit-check-")
    stream = os.path.join(work, "bars.h264")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "smptebars=size=%dx%d:rate=25" % (W, H), "-t",
                    "60", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-g", "25", "-bf", "0", stream], check=True)
    port = free_port()
    server = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "peers", "gst_av_server.py"), str(port), stream],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    read, write = os.pipe()
    screen = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-nolisten", "tcp", "-s", "0", "-screen", "0",
                               "1024x768x24"], pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    failures = []
    try:
        with os.fdopen(read) as numbers:
            os.environ["DISPLAY"] = ":" + numbers.readline().strip()
        line = server.stdout.readline().strip()
        if not line.startswith("listening"):
            sys.exit("the RTSP server did not start: " + line)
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
        screen.kill()
        screen.wait()
    for failure in failures:
        print("FAIL " + failure)
    print("%d failed" % len(failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
