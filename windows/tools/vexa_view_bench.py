#!/usr/bin/env python3
"""Benchmark (prints figures, never run as a test): vexa-view.exe under Wine with 4 windows
on the camera's 1280x720 25 fps stream (the real tavrind), on a virtual screen, for SECONDS,
once per renderer the chain can be made to take: Direct3D 9 as it is, DirectDraw 7 without
d3d9, GDI without both (WINEDLLOVERRIDES, as the tests do). Prints for each:
  - the pictures drawn per window per second as the screen shows them (distinct pictures
    in an x11grab of each window over the time the grab took; the grab's own rate, also
    printed, bounds what it can see on a loaded machine);
  - the video frames per second the live worker took and drew, and the live queue's
    average fill behind them (from the library's debugger output);
  - the CPU seconds of vexa-view.exe and of the X server over the same time.

  vexa_view_bench.py WINE_RUN VEXA_VIEW_EXE NATIVE_BUILD [SECONDS] [direct3d|directdraw|gdi]...
"""
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
from live_peers import SECOND_PROFILE_AT_1280X720, Camera, Program, Screen, shows_bars, wait_until  # noqa: E402

WINDOWS = 4


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


RENDERERS = {"direct3d": "", "directdraw": "d3d9=", "gdi": "d3d9=;ddraw="}
# The live worker's sums, every 5 s (debugger output through WINEDEBUG=+debugstr).
REPORT = re.compile(r"CProcessLoop: (\d+) video frames, (\d+) queued behind them")


def pictures(md5_file):
    """(frames grabbed, distinct pictures in a row) of an x11grab's framemd5 output."""
    grabbed, distinct, last = 0, 0, None
    with open(md5_file) as f:
        for line in f:
            if line.startswith("#"):
                continue
            digest = line.strip().rsplit(",", 1)[-1].strip()
            grabbed += 1
            distinct += digest != last
            last = digest
    return grabbed, distinct


def worker_figures(reports, start, end):
    """Frames per second the live worker took and the queue's average fill behind them,
    from the reports (arrival time, frames, queued) that came between start and end."""
    inside = [r for r in reports if start <= r[0] <= end]
    if len(inside) >= 2:
        (t0, f0, q0), (t1, f1, q1) = inside[0], inside[-1]
        return "%.1f video frames/s taken and drawn, queue fill average %.2f (over %d frames)" % (
            (f1 - f0) / (t1 - t0), (q1 - q0) / (f1 - f0), f1 - f0)
    if reports:
        _, frames, queued = reports[-1]
        return "queue fill average %.2f (since the start, %d frames)" % (queued / frames, frames)
    return "no report from the live worker (is +debugstr reaching the output?)"


def measure(wine_run, exe, camera, screen, renderer, seconds):
    env = dict(os.environ, DISPLAY=screen.display, WINEDEBUG="-all,+debugstr")
    if RENDERERS[renderer]:
        env["WINEDLLOVERRIDES"] = RENDERERS[renderer]
    view = Program([wine_run, exe, "--windows", str(WINDOWS), "127.0.0.1", str(camera.rtsp_port),
                    str(camera.web_port), "live2"], env=env)
    try:
        windows = []
        while len(windows) < WINDOWS:
            line = view.expect("window ", 120)
            if line is None:
                sys.exit("the windows did not open: %s" % view.seen[-20:])
            windows.append([int(word) for word in line.split()[2:6]])
        for window in windows:
            if not wait_until(lambda: shows_bars(screen.grab(*window)) == "", 240):
                sys.exit("%s: no picture in window %s: %s" % (renderer, window, view.seen[-20:]))
        left, top = windows[0][0], windows[0][1]
        right = windows[-1][0] + windows[-1][2]
        height = windows[0][3]
        split = "[0]split=%d%s;" % (WINDOWS, "".join("[s%d]" % i for i in range(WINDOWS)))
        filters = ["[s%d]crop=%d:%d:%d:%d[o%d]" % (i, w, h, x - left, y - top, i)
                   for i, (x, y, w, h) in enumerate(windows)]
        # The length is the input's (-t before -i): every output ends with it.
        command = ["ffmpeg", "-v", "error", "-y", "-f", "x11grab", "-draw_mouse", "0", "-framerate", "30", "-t",
                   str(seconds), "-video_size", "%dx%d" % (right - left, height), "-i",
                   "%s+%d,%d" % (screen.display, left, top), "-filter_complex", split + ";".join(filters)]
        folder = camera.path("bench-%s" % renderer)
        os.makedirs(folder)
        outputs = []
        for index in range(WINDOWS):
            outputs.append(os.path.join(folder, "window%d.md5" % index))
            command += ["-map", "[o%d]" % index, "-f", "framemd5", outputs[-1]]
        reports = []

        def collect():
            now = time.monotonic()
            for line in view.drain():
                found = REPORT.search(line)
                if found:
                    reports.append((now, int(found.group(1)), int(found.group(2))))

        collect()
        pids = (view.process.pid, screen.process.pid)
        cpu_before, started = [cpu_seconds(pid) for pid in pids], time.monotonic()
        grab = subprocess.Popen(command)
        while grab.poll() is None:
            collect()
            time.sleep(0.2)
        cpu_after, ended = [cpu_seconds(pid) for pid in pids], time.monotonic()
        collect()
        if grab.returncode != 0:
            sys.exit("the grab failed (%d)" % grab.returncode)
        elapsed = ended - started
        print("%s (WINEDLLOVERRIDES=\"%s\"), %d windows on 1280x720 25 fps, %.1f s:"
              % (renderer, RENDERERS[renderer], WINDOWS, elapsed))
        for index, output in enumerate(outputs):
            grabbed, distinct = pictures(output)
            print("  window %d: %.1f pictures drawn per second (the grab saw %.1f per second)"
                  % (index, distinct / elapsed, grabbed / elapsed))
        print("  live worker: %s" % worker_figures(reports, started, ended))
        print("  CPU: vexa-view.exe %.1f s (%.0f %% of one core), X server %.1f s"
              % (cpu_after[0] - cpu_before[0], 100 * (cpu_after[0] - cpu_before[0]) / elapsed,
                 cpu_after[1] - cpu_before[1]), flush=True)
    finally:
        view.kill()


def main():
    wine_run, exe, native_build = (os.path.abspath(a) for a in sys.argv[1:4])
    seconds = int(sys.argv[4]) if len(sys.argv) > 4 else 20
    renderers = sys.argv[5:] or list(RENDERERS)
    if any(r not in RENDERERS for r in renderers):
        sys.exit("renderers: %s" % " ".join(RENDERERS))
    camera = Camera(native_build, SECOND_PROFILE_AT_1280X720)
    screen = Screen(24, "2640x480")
    try:
        for renderer in renderers:
            measure(wine_run, exe, camera, screen, renderer, seconds)
    finally:
        camera.close()
        screen.close()
    print("load: %s" % open("/proc/loadavg").read().strip())


main()
