#!/usr/bin/env python3
"""The renderer chain against a live RTSP stream of colour bars: vexa-view.exe with the real
VexaSDK.dll under Wine, its window read back from the screen (BitBlt) through its "pixel"
and "count" commands. For each renderer the chain can be made to take (Direct3D 9 as it
is, DirectDraw 7 without d3d9, GDI without both) the bars must show. Where the renderer
zooms, zoom 200 must show the middle quarter, a zoom-out at the right edge must move the
window back inside (Direct3D) or cut it (DirectDraw), orange on-screen text must appear at
the placement's corner and go with "osd-off", and motion regions must be outlined in
yellow; Direct3D must also turn the bars with rotation 1 and outline the focus rectangle
with the regions gone. A box flashing inside the motion region must raise event 22 for
region 1 and turn its outline red. On a 16-bit screen the bars must show through Direct3D
and through DirectDraw (whose surface then has 16-bit pixels); on an 8-bit screen no
renderer sets itself up and the program must go on and end cleanly.

  render_check.py WINE_RUN FOLDER [direct3d|directdraw|gdi|motion|depths]...
FOLDER holds vexa-view.exe and VexaSDK.dll. Every check runs on an Xvfb display of its own.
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
BARS = [(192, 192, 192), (192, 192, 0), (0, 192, 192), (0, 192, 0), (192, 0, 192), (192, 0, 0), (0, 0, 192)]
YELLOW = (255, 255, 0)
W, H = 640, 480  # the stream's picture and the window's client area


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def near(colour, expected, tolerance=40):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, expected))


def bar_at(x_fraction):
    return BARS[min(int(x_fraction * 7), 6)]


class View:
    """vexa-view.exe driven through its stdin, answers read line by line."""

    def __init__(self, wine_run, folder, port, overrides, display=None):
        env = dict(os.environ)
        if overrides:
            env["WINEDLLOVERRIDES"] = overrides
        if display:
            env["DISPLAY"] = display
        self.process = subprocess.Popen(
            [wine_run, os.path.join(folder, "vexa-view.exe"), "--size", "%dx%d" % (W, H), "127.0.0.1", str(port),
             "80", "live"], cwd=folder, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.strip())
        self.lines.put(None)

    def expect(self, prefix, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.1, deadline - time.monotonic()))
            except queue.Empty:
                line = ""
            if line is None:
                raise RuntimeError("vexa-view ended while waiting for " + prefix)
            if line.startswith(prefix):
                return line.split()[1:]
            if time.monotonic() > deadline:
                raise RuntimeError("no '%s' from vexa-view" % prefix)

    def command(self, text, answer):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()
        return self.expect(answer)

    def pixel(self, x_fraction, y_fraction):
        x, y = int(x_fraction * W), int(y_fraction * H)
        return tuple(int(v) for v in self.command("pixel 0 %d %d" % (x, y), "pixel "))

    def wait_for(self, what, condition, timeout=60):
        """Polls the screen until condition() holds (a picture is a live stream's)."""
        deadline = time.monotonic() + timeout
        while True:
            failure = condition()
            if not failure:
                return ""
            if time.monotonic() > deadline:
                return what + ": " + failure
            time.sleep(0.2)

    def close(self):
        """'' when vexa-view ended cleanly on "quit"."""
        try:
            self.process.stdin.write("quit\n")
            self.process.stdin.flush()
            code = self.process.wait(timeout=30)
            return "" if code == 0 else "vexa-view ended with %d" % code
        except Exception as error:
            self.process.kill()
            self.process.wait()
            return "vexa-view did not end on quit: %s" % error


def shows(view, points):
    """points: (x fraction, y fraction, expected colour); '' when all match."""
    for x, y, expected in points:
        colour = view.pixel(x, y)
        if not near(colour, expected):
            return "(%.2f, %.2f) reads %s, not %s" % (x, y, colour, expected)
    return ""


def bars_points(y=1 / 3):
    return [((i + 0.5) / 7, y, bar) for i, bar in enumerate(BARS)]


# What each renderer does beyond showing the picture.
RENDERERS = [
    # name, DLLs taken away, zoom-out at the right edge reports, rotates, text, focus overlay
    ("direct3d", "", ["150", "214", "0"], True, True, True),
    ("directdraw", "d3d9=", ["200", "320", "0"], False, True, False),
    ("gdi", "d3d9=;ddraw=", None, False, False, False),
]


def check_renderer(wine_run, folder, port, name, overrides, edge_zoom, rotates, text, focus):
    failures = []
    view = View(wine_run, folder, port, overrides)
    try:
        view.expect("window 0")
        failure = view.wait_for(name + " bars", lambda: shows(view, bars_points()))
        if failure:
            failures.append(failure)
            return failures
        if edge_zoom is None:
            # GDI shows the whole picture whatever the zoom asks, and no overlays.
            view.command("zoom 0 200 1", "zoom")
            failures.append(view.wait_for(name + " unzoomed", lambda: shows(view, bars_points())))
            return failures

        answer = view.command("zoom 0 200 1", "zoom")
        if answer != ["200", "160", "120"]:
            failures.append("%s zoom 200 reports %s" % (name, answer))
        # The middle half of the picture across the window: window x f shows picture x 0.25 + f / 2.
        failures.append(view.wait_for(name + " zoom 200", lambda: shows(
            view, [(f, 0.3, bar_at(0.25 + f / 2)) for f in (0.05, 0.5, 0.95)])))
        # Zoomed to 300 at the right edge, then out to 150: Direct3D moves the window back
        # inside (its size kept), DirectDraw cuts it at the edge (its left kept).
        view.command("zoom 0 300 1", "zoom")
        view.command("zoom-move 0 427 0 1", "zoom")
        answer = view.command("zoom 0 150 1", "zoom")
        if answer != edge_zoom:
            failures.append("%s zoom-out at the right edge reports %s, not %s" % (name, answer, edge_zoom))
        view.command("zoom-original 0", "zoom")

        if rotates:
            view.command("rotate 90", "rotate")
            # A quarter turn clockwise: the picture's top row runs down the window's right side.
            failures.append(view.wait_for(name + " rotation", lambda: shows(
                view, [(2 / 3, (i + 0.5) / 7, bar) for i, bar in enumerate(BARS)])))
            view.command("rotate 0", "rotate")
            failures.append(view.wait_for(name + " rotation back", lambda: shows(view, bars_points())))

        if text:
            # On-screen text in orange (0x0080FF as 0x00BBGGRR), absent from the bars, at its corner.
            def text_at(corner, expect_text):
                def check():
                    counts = {where: int(view.command("count 0 %d %d %d %d ff8000" % box, "count")[0])
                              for where, box in (("top left", (0, 0, W // 2, H // 4)),
                                                 ("bottom right", (W // 2, H * 3 // 4, W, H)))}
                    shown = {where for where, count in counts.items() if count >= 20}
                    wanted = {corner} if expect_text else set()
                    return "" if shown == wanted else "orange text seen at %s, wanted at %s" % (
                        sorted(shown) or "nowhere", sorted(wanted) or "nowhere")
                return check
            view.command("osd 0 33023 VEXA 123", "osd")
            failures.append(view.wait_for(name + " text top left", text_at("top left", True)))
            view.command("osd 10 33023 VEXA 123", "osd")
            failures.append(view.wait_for(name + " text bottom right", text_at("bottom right", True)))
            view.command("osd-off", "osd")
            failures.append(view.wait_for(name + " text gone", text_at("bottom right", False)))

        view.command("md on", "md")
        top_strip = (0.5, 0.25 + 1.5 / H, YELLOW)  # the region (0.25..0.75) outlined, at least 2 pixels wide
        failures.append(view.wait_for(name + " motion region", lambda: shows(view, [top_strip])))
        if focus:
            view.command("focus on", "focus")
            focus_strip = (0.5, 1 / 3 + 1.5 / H, YELLOW)
            failures.append(view.wait_for(name + " focus rectangle", lambda: shows(view, [focus_strip])))
            # The focus overlay hides the motion regions.
            failures.append(view.wait_for(name + " regions hidden by focus",
                                          lambda: shows(view, [(0.5, 0.25 + 1.5 / H, BARS[3])])))
    finally:
        closed = view.close()
        if closed:
            failures.append(name + ": " + closed)
    return failures


class Screen:
    """A display of its own at the given depth (Xvfb), for as long as the with-block runs."""

    def __init__(self, depth):
        self.depth = depth

    def __enter__(self):
        read, write = os.pipe()
        # No screen saver: it would blank the screen under the read-back of a long run.
        self.process = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-nolisten", "tcp", "-s", "0", "-screen", "0",
                                         "1024x768x%d" % self.depth], pass_fds=(write,), stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as numbers:
            return ":" + numbers.readline().strip()

    def __exit__(self, *_):
        self.process.kill()
        self.process.wait()


def check_depths(wine_run, folder, port):
    """16 bits: the bars show. 8 bits: no renderer sets itself up (the chain logs its failure
    and tries again with each picture), the program keeps answering and ends cleanly."""
    failures = []
    for depth, overrides in ((16, ""), (16, "d3d9="), (8, "")):
        with Screen(depth) as display:
            view = View(wine_run, folder, port, overrides, display)
            try:
                view.expect("window 0")
                view.expect("media ")
                if depth == 16:
                    failures.append(view.wait_for("16-bit screen bars%s" % (" without d3d9" if overrides else ""),
                                                  lambda: shows(view, bars_points())))
                    # Zoom tells a zooming renderer from GDI: DirectDraw (or Direct3D) drew.
                    view.command("zoom 0 200 1", "zoom")
                    failures.append(view.wait_for("16-bit screen zoom 200", lambda: shows(
                        view, [(f, 0.3, bar_at(0.25 + f / 2)) for f in (0.05, 0.95)])))
                else:
                    # The stream is playing (media reported): the window shows no picture.
                    failures.append(view.wait_for("8-bit screen without picture", lambda: "" if all(
                        view.pixel(x, 1 / 3) == (0, 0, 0) for x, _, _ in bars_points()) else "a picture was drawn"))
            finally:
                closed = view.close()
                if closed:
                    failures.append("%d-bit screen: %s" % (depth, closed))
    return failures


def check_motion(wine_run, folder, work):
    """A box flashing inside the motion region: event 22 with region 1's bit, and the
    region's outline turns red."""
    stream = os.path.join(work, "flash.h264")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "smptebars=size=%dx%d:rate=25" % (W, H),
                    "-vf", "drawbox=x=200:y=150:w=240:h=180:color=white:t=fill:enable='lt(mod(t,1),0.5)'",
                    "-t", "120", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-g", "25", "-bf", "0", stream], check=True)
    port = free_port()
    server = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "peers", "gst_av_server.py"), str(port), stream],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    failures = []
    try:
        if not server.stdout.readline().startswith("listening"):
            return ["the RTSP server for the motion check did not start"]
        view = View(wine_run, folder, port, "")
        try:
            view.expect("window 0")
            view.command("md on", "md")
            answer = view.expect("event 22", timeout=90)
            if answer[1] != "1":
                failures.append("motion event 22 reports regions %s, not 1" % answer[1])
            # The outline's top strip (the region's top edge at y = 120) red at some picture.
            failures.append(view.wait_for("red outline on motion", lambda: "" if int(view.command(
                "count 0 %d %d %d %d ff0000" % (W // 4, H // 4, W * 3 // 4, H // 4 + 2), "count")[0]) > 50
                else "no red strip"))
        finally:
            closed = view.close()
            if closed:
                failures.append("motion: " + closed)
    finally:
        server.kill()
        server.wait()
    return failures


def main():
    wine_run, folder = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    work = tempfile.mkdtemp(prefix="render-check-")
    stream = os.path.join(work, "bars.h264")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "smptebars=size=%dx%d:rate=25" % (W, H), "-t",
                    "120", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-g", "25", "-bf", "0", stream], check=True)
    port = free_port()
    server = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "peers", "gst_av_server.py"), str(port), stream],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    failures = []
    screen = Screen(24)
    try:
        # A display of its own: no other program's window over ours, no screen saver.
        os.environ["DISPLAY"] = screen.__enter__()
        line = server.stdout.readline().strip()
        if not line.startswith("listening"):
            sys.exit("the RTSP server did not start: " + line)
        only = sys.argv[3:] or [renderer[0] for renderer in RENDERERS] + ["motion", "depths"]
        for renderer in RENDERERS:
            if renderer[0] in only:
                failures += [f for f in check_renderer(wine_run, folder, port, *renderer) if f]
        if "motion" in only:
            failures += [f for f in check_motion(wine_run, folder, work) if f]
        if "depths" in only:
            failures += [f for f in check_depths(wine_run, folder, port) if f]
    finally:
        server.kill()
        server.wait()
        screen.__exit__()
    for failure in failures:
        print("FAIL " + failure)
    print("%d failed" % len(failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
