"""Peers for the live-view checks of the Windows programs under Wine: the camera's own
daemons under a temporary root, a virtual X screen of a chosen depth, screen grabs through
ffmpeg's x11grab, a program whose output lines are awaited one condition at a time, and the
test that a picture shows the virtual sensor's colour bars.
"""
import os
import queue
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Colour bars, named by which of red, green and blue are on: the virtual sensor's 100 %
# bars and the 75 % bars of test streams alike. The white block bouncing over the
# sensor's bars and their scrolling mean a row never shows all of them, but at least five
# of the six coloured ones.
BARS = {(1, 1, 1): "white", (1, 1, 0): "yellow", (0, 1, 1): "cyan", (0, 1, 0): "green",
        (1, 0, 1): "magenta", (1, 0, 0): "red", (0, 0, 1): "blue", (0, 0, 0): "black"}
COLOURED = ("yellow", "cyan", "green", "magenta", "red", "blue")

# The demo runs images 1 and 2 at 640x360; checks made on profile "live2" at 1280x720 pass
# this to Camera to keep that size.
SECOND_PROFILE_AT_1280X720 = ("Image.I1.Appearance.Resolution=1280x720\n"
                              "StreamProfile.S1.Codec.H264.Resolution=1280x720\n")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(condition, limit, step=0.2):
    """Calls condition() until it returns something true or `limit` seconds pass; returns
    the last result."""
    deadline = time.monotonic() + limit
    while True:
        result = condition()
        if result or time.monotonic() >= deadline:
            return result
        time.sleep(step)


class Daemon:
    """A child process whose output goes to a file that can be searched."""

    def __init__(self, command, log, env=None):
        self.log = log
        self.output = open(log, "ab")
        self.process = subprocess.Popen(command, stdout=self.output, stderr=subprocess.STDOUT, env=env,
                                        stdin=subprocess.DEVNULL)

    def text(self):
        with open(self.log, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_output(self, text, limit=60):
        return wait_until(lambda: text in self.text() or self.process.poll() is not None, limit) and text in self.text()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.output.close()


def native_program(build, folder, name):
    """A program of the native build tree (or, for a loose folder of programs, beside it)."""
    for path in (os.path.join(build, folder, name), os.path.join(build, name)):
        if os.access(path, os.X_OK):
            return path
    raise SystemExit("missing %s in %s" % (name, build))


class Camera:
    """The event daemon and web front end stand-ins and the real tavrind, as scripts/run-camera
    starts them, under a short temporary root with free ports."""

    def __init__(self, native_build, extra_config=""):
        self.root = tempfile.mkdtemp(prefix="lv-", dir="/tmp")
        subprocess.run([os.path.join(SOURCE, "scripts", "camera-root"), self.root], check=True)
        self.rtsp_port, self.web_port = free_port(), free_port()
        with open(os.path.join(self.root, "etc", "device.conf"), "a") as conf:
            conf.write("\nNetwork.Streaming.RTSP.Port=%d\nNetwork.HTTP.Port=%d\n%s\n"
                       % (self.rtsp_port, self.web_port, extra_config))
        self.env = dict(os.environ, CAMERA_ROOT=self.root)
        self.programs = {name: native_program(native_build, folder, name) for folder, name in (
            ("bsp/services/event_daemon", "event-daemon"), ("apps/tavrind", "tavrind"),
            ("bsp/services/web_frontend", "web-frontend"))}
        self.events = self.tavrind = self.web = None
        self.starts = 0
        self.events = Daemon([self.programs["event-daemon"]], self.path("event-daemon.out"), self.env)
        if not self.events.wait_output("listening on"):
            raise SystemExit("the event daemon did not start:\n" + self.events.text())
        self.start_tavrind()
        self.web = Daemon([self.programs["web-frontend"], "-p", str(self.web_port)], self.path("web-frontend.out"),
                          self.env)
        if not self.web.wait_output("listening on port"):
            raise SystemExit("the web front end did not start:\n" + self.web.text())

    def path(self, name):
        return os.path.join(self.root, name)

    def start_tavrind(self):
        if self.tavrind is not None:
            self.tavrind.stop()  # one tavrind at a time: the media platform takes one user
        self.starts += 1
        tmp = self.path("tmp")
        self.tavrind = Daemon([self.programs["tavrind"], "-s", tmp + "/video.sck", "-a", tmp + "/audio.sck", "-u",
                               tmp + "/profile_update.sck", "-d", "1"], self.path("tavrind%d.log" % self.starts),
                              self.env)
        if not self.tavrind.wait_output("RTSP Over HTTP Tunneling for stream started.", 120):
            raise SystemExit("tavrind did not start:\n" + self.tavrind.text()[-3000:])

    def stop_tavrind(self):
        self.tavrind.stop()

    def close(self):
        for daemon in (self.web, self.tavrind, self.events):
            if daemon is not None:
                daemon.stop()
        shutil.rmtree(self.root, ignore_errors=True)


class Screen:
    """A virtual X screen (Xvfb) of the given depth."""

    def __init__(self, depth=24, size="1920x1080"):
        read, write = os.pipe()
        self.process = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-nolisten", "tcp", "-screen", "0",
                                         "%sx%d" % (size, depth)], pass_fds=(write,), stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number:
            raise SystemExit("Xvfb did not start")
        self.display = ":" + number

    def grab(self, x, y, width, height):
        """The rectangle's pixels as rows of (r, g, b)."""
        raw = subprocess.run(["ffmpeg", "-v", "error", "-f", "x11grab", "-video_size", "%dx%d" % (width, height),
                              "-i", "%s+%d,%d" % (self.display, x, y), "-frames:v", "1", "-f", "rawvideo",
                              "-pix_fmt", "rgb24", "-"], capture_output=True, check=True).stdout
        return Picture(width, height, raw)

    def close(self):
        self.process.terminate()
        self.process.wait()


class Picture:
    def __init__(self, width, height, raw):
        self.width, self.height, self.raw = width, height, raw

    def pixel(self, x, y):
        at = (y * self.width + x) * 3
        return tuple(self.raw[at:at + 3])

    def row(self, y, samples=128):
        return [self.pixel(int((i + 0.5) * self.width / samples), y) for i in range(samples)]


def read_image(path):
    """An image file (BMP, PNG...) decoded by ffmpeg: its width, height and pixels."""
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=codec_name,width,height", "-of", "csv=p=0", path],
                           capture_output=True, text=True, check=True).stdout.strip()
    codec, width, height = probe.split(",")
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                          "rgb24", "-"], capture_output=True, check=True).stdout
    return codec, Picture(int(width), int(height), raw)


def bar_colour(pixel, on=150, off=60):
    """The bar colour a pixel shows (each channel plainly on or off), else None."""
    if any(off < channel < on for channel in pixel):
        return None
    return BARS[tuple(int(channel >= on) for channel in pixel)]


def row_colours(picture, y):
    return {bar_colour(p) for p in picture.row(y)}


def shows_bars(picture):
    """"" when the picture's middle rows show the colour bars, else what they show."""
    found = set()
    for y in (picture.height * 2 // 5, picture.height // 2, picture.height * 3 // 5):
        found |= row_colours(picture, y)
    if len(found.intersection(COLOURED)) >= 5:
        return ""
    return "the middle rows show %s, not the colour bars" % sorted(c for c in found if c)


def shows_bars_somewhere(picture):
    """"" when some row of the picture (a whole screen) crosses the colour bars."""
    for y in range(0, picture.height, 8):
        if len(row_colours(picture, y).intersection(COLOURED)) >= 5:
            return ""
    return "no row of the screen crosses the colour bars"


def shows_caption(picture):
    """"" when the picture is black with white text in its middle, else what it shows."""
    black = white = other = 0
    for y in range(0, picture.height, 2):
        for x in range(0, picture.width, 2):
            colour = bar_colour(picture.pixel(x, y))
            black += colour == "black"
            white += colour == "white"
            other += colour not in ("black", "white")
    total = black + white + other
    if black < total * 0.9 or white == 0:
        return "not a black window with a white caption (black %d, white %d, other %d)" % (black, white, other)
    middle = [picture.pixel(x, y) for y in range(picture.height * 2 // 5, picture.height * 3 // 5)
              for x in range(picture.width // 4, picture.width * 3 // 4)]
    if not any(bar_colour(p) == "white" for p in middle):
        return "the caption is not in the middle"
    return ""


def shows_dark_caption(picture):
    """"" when the picture is black but for something (a caption) in its middle: the
    placeholder as an 8-bit screen's colour map gives it back."""
    black = sum(picture.pixel(x, y) == (0, 0, 0) for y in range(0, picture.height, 2)
                for x in range(0, picture.width, 2))
    if black < (picture.width // 2) * (picture.height // 2) * 0.9:
        return "not a black window (%d black samples)" % black
    middle = [picture.pixel(x, y) for y in range(picture.height * 2 // 5, picture.height * 3 // 5)
              for x in range(picture.width // 4, picture.width * 3 // 4)]
    return "" if any(p != (0, 0, 0) for p in middle) else "no caption in the middle"


class Program:
    """A program (under Wine) fed commands on stdin; its output lines are collected on a
    thread and awaited one condition at a time."""

    def __init__(self, command, env=None, cwd=None):
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, env=env, cwd=cwd, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def send(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()

    def expect(self, accept, limit=60):
        """The first new line for which accept(line) is true (a text: the line starts with
        it); None when `limit` seconds pass or the output ends."""
        if isinstance(accept, str):
            prefix = accept
            accept = lambda line: line.startswith(prefix)  # noqa: E731
        deadline = time.monotonic() + limit
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                return None
            if line is None:
                self.lines.put(None)
                return None
            self.seen.append(line)
            if accept(line):
                return line

    def drain(self):
        """The lines that arrived since the last look, without waiting."""
        new = []
        while True:
            try:
                line = self.lines.get_nowait()
            except queue.Empty:
                return new
            if line is None:
                self.lines.put(None)
                return new
            self.seen.append(line)
            new.append(line)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
