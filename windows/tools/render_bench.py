#!/usr/bin/env python3
"""Benchmark (prints figures, never run as a test): vexa-render-bench.exe under Wine on a
24-bit virtual screen. Colour bars at 1920x1080 and 640x360 (JPEGs made by ffmpeg) go
through each renderer, Direct3D 9 with its YV12 surface and with a 32-bit one, DirectDraw 7
and GDI, for SECONDS each. Prints frames per second and CPU milliseconds per frame: the
program's own (every thread, Wine's Direct3D thread included) and the X server's, which
does the final drawing of Wine's windows; and whether the screen then shows the bars (a
GDI picture goes into Wine's copy of the window, which reaches the X server at Wine's
pace, so GDI's rate is the program's drawing, not what the screen shows per second).

  render_bench.py WINE_RUN RENDER_BENCH_EXE [SECONDS]
"""
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
from live_peers import Screen, shows_bars, wait_until  # noqa: E402

SIZES = ((1920, 1080), (640, 360))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    wine_run, exe = (os.path.abspath(a) for a in sys.argv[1:3])
    seconds = sys.argv[3] if len(sys.argv) > 3 else "5"
    folder = tempfile.mkdtemp(prefix="render-bench-")
    pictures = []
    for width, height in SIZES:
        path = os.path.join(folder, "bars-%dx%d.jpg" % (width, height))
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "smptebars=size=%dx%d" % (width, height),
                        "-frames:v", "1", "-pix_fmt", "yuvj420p", "-q:v", "3", path], check=True)
        pictures.append("%dx%d:%s" % (width, height, path))
    screen = Screen(24, "1920x1080")
    env = dict(os.environ, DISPLAY=screen.display, WINEDEBUG="-all,+debugstr")  # the SDK's log: surface format
    program = subprocess.Popen([wine_run, exe, "--hold", seconds] + pictures, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, stdin=subprocess.PIPE, env=env, text=True, bufsize=1)
    try:
        begun = None
        notes = []
        for line in program.stdout:
            line = line.rstrip("\n")
            if line == "holding":
                width, height = (int(v) for v in size.split("x"))
                shown = wait_until(lambda: shows_bars(screen.grab(0, 0, width, height)) == "", 20)
                print("%-26s %s" % ("", "then the screen shows the bars" if shown else
                                    "then the screen does NOT show the bars"), flush=True)
                program.stdin.write("\n")
                program.stdin.flush()
                continue
            if line.startswith("begin "):
                size = line.split()[2]
                begun = (cpu_seconds(program.pid), cpu_seconds(screen.process.pid))
                continue
            found = re.search(r"(CDirect3D::FindFormat: \w+|CDDraw::\w+[^\"\\]*)", line)
            if found:
                notes.append(found.group(1))
                continue
            figures = re.match(r"(\S+ \d+x\d+): (\d+) frames in ([\d.]+) s, ([\d.]+) frames/s, ([\d.]+) ms CPU", line)
            if figures and begun:
                frames = int(figures.group(2))
                program_ms = 1000 * (cpu_seconds(program.pid) - begun[0]) / frames
                server_ms = 1000 * (cpu_seconds(screen.process.pid) - begun[1]) / frames
                print("%-26s %7.1f frames/s, CPU per frame %6.2f ms (in-process %6.2f ms) + X server %5.2f ms%s"
                      % (figures.group(1), float(figures.group(4)), program_ms, float(figures.group(5)), server_ms,
                         "  [%s]" % "; ".join(notes) if notes else ""), flush=True)
                notes = []  # the next renderer's set-up follows
            elif not re.match(r"[0-9a-f]{4}:|\[swscaler", line):
                print(line, flush=True)  # the program's own lines, not Wine's log
        code = program.wait()
        if code != 0:
            sys.exit("vexa-render-bench ended with %d" % code)
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
        screen.close()
        for name in os.listdir(folder):
            os.unlink(os.path.join(folder, name))
        os.rmdir(folder)
    print("load: %s" % open("/proc/loadavg").read().strip())


main()
