#!/usr/bin/env python3
"""vexa-view.exe (the SDK's live view in a program's windows) under Wine on a virtual X
screen of its own, against the camera's real tavrind. Each CASE is one check:

  picture-tcp, picture-http, picture-udp: status 6, then 1 and 4; the window shows the colour
      bars; a snapshot is a 1280x720 BMP (read by ffprobe) showing them; tavrind stopped gives
      status 3 and a black window with the white "Connected Fail" caption; tavrind restarted
      brings the picture back in the same program.
  picture-gstreamer: the same against GStreamer's RTSP server (no restart).
  two-windows: both windows show the picture; deleting the last window reports status 9.
  quit-connecting: "quit" while the server has not answered yet ends the program.
  screen-8bit: on an 8-bit screen the renderer cannot be set up ("CDraw::Init Fail") and
      the window keeps its placeholder.

  vexa_view_check.py WINE_RUN VEXA_VIEW_EXE NATIVE_BUILD CASE
"""
import os
import socket
import sys
import tempfile
import threading
import time

import subprocess

import live_peers
from live_peers import Camera, Program, Screen, shows_bars, shows_caption, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
PICTURE_LIMIT = 60  # seconds from the start (or the camera's return) to the picture: a limit for a
# loaded machine (on two busy cores under Wine a 1280x720 picture once did not show within 15 s)


class Check:
    def __init__(self, wine_run, exe, native_build):
        self.wine_run, self.exe, self.native_build = wine_run, exe, native_build
        self.failures = []
        self.screen = self.camera = self.view = None

    def fail(self, text):
        self.failures.append(text)
        print("FAIL " + text, flush=True)

    def start_view(self, arguments, depth=24, debug_output=False):
        self.screen = Screen(depth)
        env = dict(os.environ, DISPLAY=self.screen.display)
        if debug_output:
            env["WINEDEBUG"] = "-all,+debugstr"  # the SDK's log lines (debugger output)
        self.view = Program([self.wine_run, self.exe] + arguments, env=env)
        windows = []
        while True:
            line = self.view.expect(lambda l: l.startswith("window ") or l.startswith("status "), 120)
            if line is None or line.startswith("status "):
                break
            windows.append([int(word) for word in line.split()[2:6]])
        return windows, line

    def camera_arguments(self, transport, windows=1):
        return ["--transport", transport, "--windows", str(windows), "127.0.0.1", str(self.camera.rtsp_port),
                str(self.camera.web_port), "live2"]

    def wait_picture(self, window, test, what, limit=PICTURE_LIMIT):
        """Waits for the window to pass `test`; `limit` counts from the last connection
        attempt (status 4) or the stream's description (media): a camera that drops a
        client is retried after a back-off."""
        last = [None]
        deadline = [time.monotonic() + limit]

        def check():
            if any(line == "status 4" or line.startswith("media ") for line in self.view.drain()):
                deadline[0] = time.monotonic() + limit
            last[0] = test(self.screen.grab(*window))
            return last[0] == "" or time.monotonic() >= deadline[0]
        wait_until(check, 240)
        if last[0] != "":
            self.fail("%s: %s" % (what, last[0]))
            return False
        return True

    def expect_statuses(self, codes, limit):
        for code in codes:
            if self.view.expect(lambda line: line == "status %d" % code, limit) is None:
                self.fail("no status %d (output: %s)" % (code, self.view.seen[-20:]))
                return False
        return True

    def quit(self):
        self.view.send("quit")
        if self.view.expect("bye", 30) is None:
            self.fail("quit did not end the program")
        try:
            self.view.process.wait(30)
        except Exception:
            self.fail("the program did not exit after quit")

    def close(self):
        for part in (self.view, ):
            if part is not None:
                part.kill()
        if self.camera is not None:
            if self.failures:
                print("tavrind's last output:\n" + self.camera.tavrind.text()[-4000:])
            self.camera.close()
        if self.screen is not None:
            self.screen.close()

    # The cases.

    def picture(self, transport):
        self.camera = Camera(self.native_build, live_peers.SECOND_PROFILE_AT_1280X720)
        self.live_picture(self.camera_arguments(transport), self.camera.stop_tavrind, self.camera.start_tavrind)

    def picture_gstreamer(self):
        """GStreamer's RTSP server as a second source, with SMPTE bars of the camera's size."""
        folder = tempfile.mkdtemp(prefix="vexa-view-gst-")
        stream = os.path.join(folder, "bars.h264")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "smptebars=size=1280x720:rate=25", "-t",
                        "300", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-bf", "0",
                        stream], check=True)
        port = live_peers.free_port()
        server = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "peers", "gst_rtsp_server.py"), str(port),
                                   "--file", stream, "--stap-a", "--private"], stdout=subprocess.PIPE, text=True)
        try:
            if server.stdout.readline().strip() != "listening":
                return self.fail("the GStreamer server did not start")
            self.live_picture(["--transport", "tcp", "127.0.0.1", str(port), "80", "live"], server.kill, None)
        finally:
            server.kill()
            server.wait()

    def live_picture(self, arguments, stop_source, restart_source):
        windows, first = self.start_view(arguments)
        if first != "status 6":
            return self.fail("the first status is %s, not 6" % first)
        if not self.expect_statuses((1, 4), 60):
            return
        window = windows[0]
        # The picture counts from the stream's description: a first client the camera
        # drops (its encoder too slow to start) is retried after a back-off.
        if self.view.expect("media ", 240) is None:
            return self.fail("no stream description (media line)")
        started = time.monotonic()
        if not self.wait_picture(window, shows_bars, "live picture"):
            return
        print("picture %.1f s after the stream's description" % (time.monotonic() - started), flush=True)
        self.snapshot()
        stop_source()
        if not self.expect_statuses((3,), 60):
            return
        if not self.wait_picture(window, shows_caption, "after the camera stopped", 30):
            return
        if restart_source is None:
            return self.quit()
        restart_source()
        # Back-off: up to 9 s for the first try, 5 s after a success, 4 s more per failure.
        self.wait_picture(window, shows_bars, "after the camera returned", 90)  # back-off up to 30 s, reply wait 10 s
        self.quit()

    def snapshot(self):
        folder = tempfile.mkdtemp(prefix="vexa-view-")
        path = os.path.join(folder, "snapshot.bmp")
        self.view.send("snapshot Z:" + path.replace("/", "\\"))
        answer = self.view.expect("snapshot ", 30)
        if answer is None:
            return self.fail("no answer to snapshot")
        if not wait_until(lambda: os.path.exists(path) and os.path.getsize(path) >= 1280 * 720 * 3 + 54, 30):
            return self.fail("no snapshot written (%s)" % answer)
        codec, picture = live_peers.read_image(path)
        if (codec, picture.width, picture.height) != ("bmp", 1280, 720):
            return self.fail("the snapshot is %s %dx%d, not bmp 1280x720" % (codec, picture.width, picture.height))
        problem = shows_bars(picture)
        if problem:
            self.fail("snapshot: " + problem)

    def two_windows(self):
        self.camera = Camera(self.native_build, live_peers.SECOND_PROFILE_AT_1280X720)
        windows, _ = self.start_view(self.camera_arguments("tcp", 2))
        if len(windows) != 2 or not self.expect_statuses((1, 4), 60):
            return self.fail("two windows did not open and connect: %s" % self.view.seen)
        for index, window in enumerate(windows):
            self.wait_picture(window, shows_bars, "window %d" % index)
        self.view.send("delete-window 1")
        if self.view.expect("deleted 1", 30) is None:
            return self.fail("no answer to delete-window 1")
        self.view.send("delete-window 0")
        if not self.expect_statuses((9,), 30):
            return
        self.quit()

    def quit_connecting(self):
        # A server that takes the connection and never answers: the SDK stays connecting.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        port = silent.getsockname()[1]
        held = []
        threading.Thread(target=lambda: [held.append(silent.accept()) for _ in range(8)], daemon=True).start()
        self.start_view(["127.0.0.1", str(port), str(port), "live2"])
        if not self.expect_statuses((1,), 60):
            return
        if not wait_until(lambda: held, 30):
            return self.fail("the program did not connect to the server")
        started = time.monotonic()
        self.view.send("quit")
        try:
            self.view.process.wait(5)  # the reply wait it must cut short is 10 s
        except Exception:
            return self.fail("quit while connecting did not end the program within 5 s")
        print("quit while connecting took %.2f s" % (time.monotonic() - started))
        silent.close()

    def screen_8bit(self):
        self.camera = Camera(self.native_build, live_peers.SECOND_PROFILE_AT_1280X720)
        windows, _ = self.start_view(self.camera_arguments("tcp"), depth=8, debug_output=True)
        if self.view.expect(lambda line: "CDraw::Init Fail" in line, 90) is None:
            return self.fail("no \"CDraw::Init Fail\" on an 8-bit screen: %s" % self.view.seen[-20:])
        # The placeholder stays: the caption on black, never the picture.
        if not self.wait_picture(windows[0], live_peers.shows_dark_caption, "placeholder on an 8-bit screen"):
            return
        if shows_bars(self.screen.grab(*windows[0])) == "":
            return self.fail("the window shows a picture on an 8-bit screen")
        self.quit()


def main():
    wine_run, exe, native_build, case = sys.argv[1:5]
    check = Check(os.path.abspath(wine_run), os.path.abspath(exe), os.path.abspath(native_build))
    cases = {"picture-tcp": lambda: check.picture("tcp"), "picture-http": lambda: check.picture("http"),
             "picture-udp": lambda: check.picture("udp"), "picture-gstreamer": check.picture_gstreamer,
             "two-windows": check.two_windows,
             "quit-connecting": check.quit_connecting, "screen-8bit": check.screen_8bit}
    try:
        cases[case]()
    finally:
        check.close()
    if check.view is not None:
        print("vexa-view output:\n  " + "\n  ".join(check.view.seen[-60:]))
    print("%s: %s" % (case, "FAILED" if check.failures else "passed"))
    sys.exit(1 if check.failures else 0)


main()
