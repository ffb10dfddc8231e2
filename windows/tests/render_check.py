#!/usr/bin/env python3
"""The renderer chain against the camera's own tavrind: vexa-view.exe with the real
VexaSDK.dll under Wine, its window read back from the screen (BitBlt) through its "pixel"
and "count" commands. The virtual sensor's scene file holds the pattern still, so the colour
bars stand where the check expects them. For each renderer the chain can be made to take
(Direct3D 9 as it is, DirectDraw 7 without d3d9, GDI without both) the bars must show.
Where the renderer zooms, zoom 200 must show the middle quarter, and a zoom-out at the
right edge must show the window moved back inside (Direct3D) or cut at the edge
(DirectDraw); orange on-screen text must appear at the placement's corner and go with
"osd-off", and motion regions must be outlined in yellow. Direct3D must also turn the bars
with rotation 1, outline the motion areas being edited (the current one in its colour, the
others black) and the focus rectangle with its sharpness readout, the regions gone;
DirectDraw must show a drawing of the program's over the picture, its transparent colour
letting the picture through. Changing squares made by the scene file inside the motion
region must raise event 22 for region 1 and turn its outline red; with the local motion
trigger on (rule type 22) the same motion must start an event recording, and no recording
may come before it: the finished AVI is read by ffprobe and decoded frame by frame by ffmpeg
(record_check.py). On a 16-bit screen the
bars must show through Direct3D and through DirectDraw (whose surface then has 16-bit
pixels); on an 8-bit screen no renderer sets itself up and the program must go on and end
cleanly.

  render_check.py WINE_RUN FOLDER NATIVE_BUILD [direct3d|directdraw|gdi|motion|motion-record|depths]...
FOLDER holds vexa-view.exe and VexaSDK.dll; NATIVE_BUILD the camera's programs. Every check
runs on an Xvfb display of its own.
"""
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from live_peers import SECOND_PROFILE_AT_1280X720, Camera, bar_colour

# The still pattern: a black band above and below, between them eight bars of equal width.
PICTURE_W, PICTURE_H = 1280, 720  # the camera's second profile, set to this size
BARS_TOP, BARS_BOTTOM = 0.25, 5 / 6
CAMERA_BARS = ("white", "yellow", "cyan", "green", "magenta", "red", "blue", "black")
BARS_ROW = 0.6  # a picture row across every bar, clear of the still block and the counter
W, H = 640, 480  # the window's client area
WHOLE = (0, 0, 1, 1)
STILL_SCENE = "still\n"
MOVING_SCENE = "still\nnoise 2500 2500 7500 7500\n"  # changing squares over the motion region


def picture_box(x0, y0, x1, y1):
    """A part of the picture given in its pixels, as fractions."""
    return (x0 / PICTURE_W, y0 / PICTURE_H, x1 / PICTURE_W, y1 / PICTURE_H)


def bars_points(box=WHOLE):
    """The window points at the middle of each bar the picture part `box` (fractions of the
    picture, stretched over the window) shows, with the bar's colour."""
    x0, y0, x1, y1 = box
    wy = (BARS_ROW - y0) / (y1 - y0)
    points = []
    for i, colour in enumerate(CAMERA_BARS):
        wx = ((i + 0.5) / len(CAMERA_BARS) - x0) / (x1 - x0)
        if 0.02 <= wx <= 0.98:
            points.append((wx, wy, colour))
    return points


# How long vexa-view may take to answer: a wait ends on the answer, so the limit only bounds
# a program that hangs. On two cores beside stress-ng, vexa-view took over a minute to open
# its window on a display of its own (S28).
ANSWER_LIMIT = 240


class View:
    """vexa-view.exe driven through its stdin, answers read line by line. `source` is the
    stream's (RTSP port, HTTP port, path) on 127.0.0.1."""

    def __init__(self, wine_run, folder, source, overrides, display=None):
        env = dict(os.environ)
        if overrides:
            env["WINEDLLOVERRIDES"] = overrides
        if display:
            env["DISPLAY"] = display
        # The SDK's log lines (Wine's debugger output) go to a file that a failure quotes.
        env["WINEDEBUG"] = "-all,+debugstr"
        self.log = tempfile.TemporaryFile(mode="a+", errors="replace")  # appends: the child shares its offset
        rtsp_port, http_port, path = source
        self.process = subprocess.Popen(
            [wine_run, os.path.join(folder, "vexa-view.exe"), "--size", "%dx%d" % (W, H), "127.0.0.1", str(rtsp_port),
             str(http_port), path], cwd=folder, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=self.log, text=True)
        self.lines = queue.Queue()
        self.said_bye = False
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.strip())
        self.lines.put(None)

    def expect(self, prefix, timeout=ANSWER_LIMIT):
        """The words after the first word of the first line that starts with `prefix`."""
        return self.expect_first((prefix,), timeout)[1]

    def expect_first(self, prefixes, timeout=ANSWER_LIMIT):
        """The first line that starts with one of `prefixes`: (that prefix, the words after
        the line's first word)."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.1, deadline - time.monotonic()))
            except queue.Empty:
                line = ""
            if line is None:
                raise RuntimeError("vexa-view ended while waiting for " + " or ".join(prefixes) + self.log_tail())
            for prefix in prefixes:
                if line.startswith(prefix):
                    self.said_bye = self.said_bye or line == "bye"
                    return prefix, line.split()[1:]
            if time.monotonic() > deadline:
                raise RuntimeError("no %s from vexa-view%s" % (" or ".join("'%s'" % p for p in prefixes), self.log_tail()))

    def command(self, text, answer):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()
        return self.expect(answer)

    def pixel(self, x_fraction, y_fraction):
        x, y = int(x_fraction * W), int(y_fraction * H)
        return tuple(int(v) for v in self.command("pixel 0 %d %d" % (x, y), "pixel "))

    def count(self, box, rgb):
        """Pixels of the client rectangle `box` (x0, y0, x1, y1) near the colour RRGGBB."""
        return int(self.command("count 0 %d %d %d %d %s" % (box + (rgb,)), "count")[0])

    def wait_for(self, what, condition, timeout=60):
        """Polls the screen until condition() holds (a picture is a live stream's)."""
        deadline = time.monotonic() + timeout
        while True:
            failure = condition()
            if not failure:
                return ""
            if time.monotonic() > deadline:
                return what + ": " + failure + self.log_tail()
            time.sleep(0.2)

    def log_tail(self, lines=15):
        """The SDK's last log lines, for a failure's message."""
        self.log.seek(0)
        tail = [line.rstrip() for line in self.log.readlines()[-lines:]]
        return "".join("\n  | " + line for line in tail) if tail else "\n  (the SDK logged nothing)"

    def close(self):
        """'' when vexa-view ended cleanly on "quit": it said "bye" and ended with 0 or, as
        quit_check.py explains, with the SIGKILL that Wine's server sends a process whose
        threads have all ended (on a loaded machine before the process's own exit)."""
        try:
            if self.process.poll() is None:  # not already ended by a "quit" of the check's own
                self.command("quit", "bye")
            code = self.process.wait(timeout=30)
            if code == 0 or (code == -signal.SIGKILL and self.said_bye):
                return ""
            return "vexa-view ended with %d" % code
        except Exception as error:
            self.process.kill()
            self.process.wait()
            return "vexa-view did not end on quit: %s" % error


def shows(view, points):
    """points: (x fraction, y fraction, colour name); '' when all match."""
    for x, y, expected in points:
        colour = view.pixel(x, y)
        if bar_colour(colour) != expected:
            return "(%.2f, %.2f) reads %s, not %s" % (x, y, colour, expected)
    return ""


# The top edge of the motion region (0.25..0.75 of the window), over the cyan and green
# bars, clear of the yellow one: 2 rows of a 3-pixel outline.
REGION_TOP_STRIP = (W // 4 + 8, H // 4, W // 2, H // 4 + 2)
STRIP_PIXELS = (REGION_TOP_STRIP[2] - REGION_TOP_STRIP[0]) * 2


def strip_in(colour, rgb):
    def check(view):
        count = view.count(REGION_TOP_STRIP, rgb)
        return "" if count > STRIP_PIXELS // 2 else "the region's top edge has %d %s pixels" % (count, colour)
    return check


# What each renderer does beyond showing the picture.
RENDERERS = [
    # name, DLLs taken away, zoom-out at the right edge: reported status and the part of the
    # picture shown, what else it draws
    ("direct3d", "", (["150", "427", "0"], picture_box(427, 0, 1280, 480)), {"rotation", "text", "editing", "focus"}),
    ("directdraw", "d3d9=", (["200", "640", "0"], picture_box(640, 0, 1280, 480)), {"text", "drawing"}),
    ("gdi", "d3d9=;ddraw=", None, set()),
]


def top_edge(area):
    """Two rows of the top edge of a window area given in fractions, its corners left out."""
    x0, y0, x1, _ = area
    return (int(x0 * W) + 4, int(y0 * H), int(x1 * W) - 4, int(y0 * H) + 2)


def edge_in(area, colour, rgb):
    def check(view):
        box = top_edge(area)
        count = view.count(box, rgb)
        return "" if count > (box[2] - box[0]) else "%d %s pixels on the top edge of %s" % (count, colour, area)
    return check


# vexa-view's two editing areas: their top edges cross bars of other colours than their
# outlines (the first over white, yellow and cyan; the second over magenta and red).
EDIT_AREAS = ((0.05, 0.4, 0.3, 0.7), (0.55, 0.4, 0.75, 0.7))
EDITING = [
    # area being edited, each area's outline
    (0, (("red", "ff0000"), ("black", "000000"))),
    (1, (("black", "000000"), ("green", "00ff00"))),
]


def check_editing(view, name):
    failures = []
    for current, outlines in EDITING:
        view.command("md-edit %d" % current, "md-edit")
        for area, (colour, rgb) in zip(EDIT_AREAS, outlines):
            failures.append(view.wait_for("%s editing area %d of %d" % (name, EDIT_AREAS.index(area), current),
                                          lambda: edge_in(area, colour, rgb)(view)))
    view.command("md-edit off", "md-edit")
    failures.append(view.wait_for(name + " editing overlay gone", lambda: "" if view.count(
        top_edge(EDIT_AREAS[1]), "00ff00") == 0 else "the edited area's outline still shows"))
    return failures


def check_drawing(view, name):
    """The program's drawing over the picture: its orange box in the middle third, the
    picture through the transparent rest; gone when switched off."""
    middle = (W // 3 + 4, H // 3 + 4, W * 2 // 3 - 4, H * 2 // 3 - 4)
    box_pixels = (middle[2] - middle[0]) * (middle[3] - middle[1])
    outside = [(x, y, colour) for x, y, colour in bars_points() if not 1 / 3 <= x <= 2 / 3]
    failures = []
    view.command("overlay on", "overlay")
    failures.append(view.wait_for(name + " drawing shown", lambda: shows(view, outside) or (
        "" if view.count(middle, "ff8000") > box_pixels * 0.9 else "no orange box in the middle")))
    view.command("overlay off", "overlay")
    failures.append(view.wait_for(name + " drawing gone", lambda: shows(view, bars_points()) or (
        "" if view.count(middle, "ff8000") == 0 else "the orange box still shows")))
    return failures


def check_renderer(wine_run, folder, source, name, overrides, edge_zoom, draws):
    failures = []
    view = View(wine_run, folder, source, overrides)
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
        if answer != ["200", "320", "180"]:
            failures.append("%s zoom 200 reports %s" % (name, answer))
        failures.append(view.wait_for(name + " zoom 200", lambda: shows(
            view, bars_points((0.25, 0.25, 0.75, 0.75)))))
        # Zoomed to 300 at the right edge, then out to 150: Direct3D moves the window back
        # inside (its size kept), DirectDraw cuts it at the edge (its left kept).
        view.command("zoom 0 300 1", "zoom")
        view.command("zoom-move 0 854 0 1", "zoom")
        edge_status, edge_box = edge_zoom
        answer = view.command("zoom 0 150 1", "zoom")
        if answer != edge_status:
            failures.append("%s zoom-out at the right edge reports %s, not %s" % (name, answer, edge_status))
        failures.append(view.wait_for(name + " zoom-out at the right edge", lambda: shows(view, bars_points(edge_box))))
        view.command("zoom-original 0", "zoom")
        failures.append(view.wait_for(name + " zoom undone", lambda: shows(view, bars_points())))

        if "rotation" in draws:
            view.command("rotate 90", "rotate")
            # A quarter turn clockwise: the picture's rows run down the window, its top row
            # at the window's right side.
            failures.append(view.wait_for(name + " rotation", lambda: shows(
                view, [(1 - y, x, colour) for x, y, colour in bars_points()])))
            view.command("rotate 0", "rotate")
            failures.append(view.wait_for(name + " rotation back", lambda: shows(view, bars_points())))

        if "text" in draws:
            # On-screen text in orange (0x0080FF as 0x00BBGGRR), absent from the bars, at its corner.
            def text_at(corner, expect_text):
                def check():
                    counts = {where: view.count(box, "ff8000")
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
        if "editing" in draws:
            failures += check_editing(view, name)
        if "drawing" in draws:
            failures += check_drawing(view, name)

        view.command("md on", "md")
        failures.append(view.wait_for(name + " motion region", lambda: strip_in("yellow", "ffff00")(view)))
        if "focus" in draws:
            # The readout (red, bottom right) adds red to the lower right quarter, which
            # already holds the red bar.
            lower_right = (W // 2, H // 2, W, H)
            before = view.count(lower_right, "ff0000")
            view.command("focus on", "focus")
            focus_strip = (0.5, 1 / 3 + 1.5 / H, "yellow")
            failures.append(view.wait_for(name + " focus rectangle", lambda: shows(view, [focus_strip])))
            failures.append(view.wait_for(name + " sharpness readout", lambda: "" if view.count(
                lower_right, "ff0000") > before + 100 else "no red readout at the bottom right"))
            # The focus overlay hides the motion regions.
            failures.append(view.wait_for(name + " regions hidden by focus", lambda: "" if view.count(
                REGION_TOP_STRIP, "ffff00") == 0 else "the region's outline still shows"))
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


def check_depths(wine_run, folder, source):
    """16 bits: the bars show. 8 bits: no renderer sets itself up (the chain logs its failure
    and tries again with each picture), the program keeps answering and ends cleanly."""
    failures = []
    for depth, overrides in ((16, ""), (16, "d3d9="), (8, "")):
        with Screen(depth) as display:
            view = View(wine_run, folder, source, overrides, display)
            try:
                view.expect("window 0")
                view.expect("media ")
                if depth == 16:
                    failures.append(view.wait_for("16-bit screen bars%s" % (" without d3d9" if overrides else ""),
                                                  lambda: shows(view, bars_points())))
                    # Zoom tells a zooming renderer from GDI: DirectDraw (or Direct3D) drew.
                    view.command("zoom 0 200 1", "zoom")
                    failures.append(view.wait_for("16-bit screen zoom 200", lambda: shows(
                        view, bars_points((0.25, 0.25, 0.75, 0.75)))))
                else:
                    # The stream is playing (media reported): the window shows no picture.
                    failures.append(view.wait_for("8-bit screen without picture", lambda: "" if all(
                        view.pixel(x, y) == (0, 0, 0) for x, y, _ in bars_points()) else "a picture was drawn"))
            finally:
                closed = view.close()
                if closed:
                    failures.append("%d-bit screen: %s" % (depth, closed))
    return failures


def check_motion(wine_run, folder, source, scene):
    """Changing squares inside the motion region: event 22 with region 1's bit, and the
    region's outline turns red."""
    failures = []
    view = View(wine_run, folder, source, "")
    try:
        view.expect("window 0")
        view.command("md on", "md")
        failures.append(view.wait_for("motion region before motion", lambda: strip_in("yellow", "ffff00")(view)))
        write_scene(scene, MOVING_SCENE)
        answer = view.expect("event 22", timeout=90)
        if answer[1] != "1":
            failures.append("motion event 22 reports regions %s, not 1" % answer[1])
        failures.append(view.wait_for("red outline on motion", lambda: strip_in("red", "ff0000")(view)))
    finally:
        write_scene(scene, STILL_SCENE)
        closed = view.close()
        if closed:
            failures.append("motion: " + closed)
    return failures


EVENT_SECONDS = 6  # the event recording's length
# Changing squares over the middle of the motion region only: a smaller part of the picture
# to encode keeps the stream's rate within what the recording client takes under Wine.
RECORDED_SCENE = "still\nnoise 4000 4000 6000 6000\n"


def windows_path(path):
    """A host path as the Windows program sees it (Wine's drive Z: is the root)."""
    return "Z:" + path.replace("/", "\\")


def host_path(path):
    return path[2:].replace("\\", "/") if path.startswith("Z:") else path


def check_motion_record(wine_run, folder, source, scene, work):
    """Local motion with the local motion trigger on: an event recording starts after event
    22, not before, and its file plays."""
    failures = []
    records = os.path.join(work, "records")
    os.makedirs(records, exist_ok=True)
    view = View(wine_run, folder, source, "")
    finished = None
    try:
        view.expect("window 0")
        view.command("md on", "md")
        view.command("md-record %s %d" % (windows_path(records), EVENT_SECONDS), "md-record")
        failures.append(view.wait_for("motion region before motion", lambda: strip_in("yellow", "ffff00")(view)))
        write_scene(scene, RECORDED_SCENE)
        seen = view.expect_first(("event 22", "record-finish"), timeout=90)
        if seen[0] != "event 22":
            failures.append("a recording finished before any motion: " + " ".join(seen[1]))
        else:
            # Each motion alarm extends the event: the file ends once the picture is still.
            write_scene(scene, STILL_SCENE)
            finished = view.expect("record-finish", timeout=120)
    except RuntimeError as error:
        failures.append("motion recording: %s" % error)
    finally:
        write_scene(scene, STILL_SCENE)
        closed = view.close()
        if closed:
            failures.append("motion recording: " + closed)
    if finished:
        fields = dict(word.split("=", 1) for word in finished[1:])
        # No check against the wall time: the file begins with the frames received since the
        # key frame before the alarm, and a client behind the noisy stream holds more.
        checked = subprocess.run(
            [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "record_check.py"), "avi",
             host_path(finished[0]), "--codec", "h264", "--size", "%dx%d" % (PICTURE_W, PICTURE_H), "--streams", "1",
             "--len", fields["len"]], capture_output=True, text=True, timeout=600)
        print(checked.stdout, end="")
        if checked.returncode != 0:
            failures.append("the motion recording does not play: " + checked.stdout[-1500:] + checked.stderr[-500:])
    return failures


def write_scene(path, text):
    """The virtual sensor reads its scene file again when it changes: replaced whole, so
    it never reads half a file."""
    with open(path + ".new", "w") as f:
        f.write(text)
    os.replace(path + ".new", path)


def main():
    wine_run, folder, native_build = (os.path.abspath(argument) for argument in sys.argv[1:4])
    work = tempfile.mkdtemp(prefix="render-check-")
    scene = os.path.join(work, "scene")
    write_scene(scene, STILL_SCENE)
    os.environ["MPP_SENSOR_SCENE"] = scene  # for the camera's programs
    failures = []
    screen = Screen(24)
    camera = None
    try:
        # A display of its own: no other program's window over ours, no screen saver.
        os.environ["DISPLAY"] = screen.__enter__()
        camera = Camera(native_build, SECOND_PROFILE_AT_1280X720)
        source = (camera.rtsp_port, camera.web_port, "live2")
        only = sys.argv[4:] or [renderer[0] for renderer in RENDERERS] + ["motion", "depths"]
        for renderer in RENDERERS:
            if renderer[0] in only:
                failures += [f for f in check_renderer(wine_run, folder, source, *renderer) if f]
        if "motion" in only:
            failures += [f for f in check_motion(wine_run, folder, source, scene) if f]
        if "motion-record" in only:
            failures += [f for f in check_motion_record(wine_run, folder, source, scene, work) if f]
        if "depths" in only:
            failures += [f for f in check_depths(wine_run, folder, source) if f]
    finally:
        if camera is not None:
            if failures:
                print("tavrind's last output:\n" + camera.tavrind.text()[-3000:])
            camera.close()
        screen.__exit__()
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print("FAIL " + failure)
    print("%d failed" % len(failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
