#!/usr/bin/env python3
"""Benchmark (prints figures, never run as a test): vexa-view.exe under Wine with 4 windows
on the camera's 1280x720 25 fps stream, on a virtual screen, for 20 seconds. Prints the
pictures drawn per window per second (distinct pictures in 600 frames of a 30 fps x11grab
of each window, over the time the grab took) and the program's CPU seconds over the same time.

  vexa_view_bench.py WINE_RUN VEXA_VIEW_EXE NATIVE_BUILD [SECONDS]
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
from live_peers import Camera, Program, Screen, shows_bars, wait_until  # noqa: E402

WINDOWS = 4


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def distinct_pictures(md5_file):
    count, last = 0, None
    with open(md5_file) as f:
        for line in f:
            if line.startswith("#"):
                continue
            digest = line.strip().rsplit(",", 1)[-1].strip()
            count += digest != last
            last = digest
    return count


def main():
    wine_run, exe, native_build = (os.path.abspath(a) for a in sys.argv[1:4])
    seconds = int(sys.argv[4]) if len(sys.argv) > 4 else 20
    camera = Camera(native_build)
    screen = Screen(24, "2640x480")
    view = Program([wine_run, exe, "--windows", str(WINDOWS), "127.0.0.1", str(camera.rtsp_port),
                    str(camera.web_port), "live2"], env=dict(os.environ, DISPLAY=screen.display))
    try:
        windows = []
        while len(windows) < WINDOWS:
            line = view.expect("window ", 120)
            if line is None:
                sys.exit("the windows did not open: %s" % view.seen)
            windows.append([int(word) for word in line.split()[2:6]])
        for window in windows:
            if not wait_until(lambda: shows_bars(screen.grab(*window)) == "", 240):
                sys.exit("no picture in window %s: %s" % (window, view.seen))
        left, top = windows[0][0], windows[0][1]
        right = windows[-1][0] + windows[-1][2]
        height = windows[0][3]
        outputs, filters = [], []
        for index, (x, y, w, h) in enumerate(windows):
            filters.append("[s%d]crop=%d:%d:%d:%d[o%d]" % (index, w, h, x - left, y - top, index))
        split = "[0]split=%d%s;" % (WINDOWS, "".join("[s%d]" % i for i in range(WINDOWS)))
        command = ["ffmpeg", "-v", "error", "-y", "-f", "x11grab", "-draw_mouse", "0", "-framerate", "30", "-video_size",
                   "%dx%d" % (right - left, height), "-i", "%s+%d,%d" % (screen.display, left, top), "-frames:v",
                   str(30 * seconds), "-filter_complex", split + ";".join(filters)]
        folder = camera.path("bench")
        os.makedirs(folder)
        for index in range(WINDOWS):
            outputs.append(os.path.join(folder, "window%d.md5" % index))
            command += ["-map", "[o%d]" % index, "-f", "framemd5", outputs[-1]]
        cpu_before, started = cpu_seconds(view.process.pid), time.monotonic()
        subprocess.run(command, check=True)
        cpu_after, elapsed = cpu_seconds(view.process.pid), time.monotonic() - started
        # A loaded machine grabs slower than 30 per second: the rates count the time taken.
        for index, output in enumerate(outputs):
            print("window %d: %.1f pictures drawn per second" % (index, distinct_pictures(output) / elapsed))
        print("vexa-view.exe: %.1f CPU seconds in %.1f s (%.0f %% of one core), %d windows on 1280x720 25 fps"
              % (cpu_after - cpu_before, elapsed, 100 * (cpu_after - cpu_before) / elapsed, WINDOWS))
    finally:
        view.kill()
        camera.close()
        screen.close()


main()
