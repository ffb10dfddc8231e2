#!/usr/bin/env python3
"""Sound out under Wine: vexa-view.exe with the real VexaSDK.dll plays the 1 kHz G.711 tone
of GStreamer's RTSP server into a private PulseAudio null sink, and parec records the sink.
The tone must arrive at 1000 Hz +- 2 %, its level must drop by about 6 dB with volume 50,
muting must silence it, and the program must end cleanly on "quit" while playing, within
3.5 s. Without a sound server Wine has no wave-out device: opening must fail cleanly (the
program still shows the picture and ends cleanly).

  sound_check.py WINE_RUN FOLDER
FOLDER holds vexa-view.exe and VexaSDK.dll. Needs DISPLAY.
"""
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
RATE = 8000
WINDOW = RATE // 4  # samples per measured quarter second

from live_peers import free_port  # noqa: E402


class Recording:
    """parec of the null sink's monitor into a file, read in quarter-second windows."""

    def __init__(self, work, env):
        self.path = os.path.join(work, "sink.raw")
        self.file = open(self.path, "wb")
        self.process = subprocess.Popen(["parec", "-d", "null.monitor", "--raw", "--format=s16le", "--rate=%d" % RATE,
                                         "--channels=1"], stdout=self.file, env=env)
        self.mark = 0

    def windows_since_mark(self):
        data = open(self.path, "rb").read()[self.mark * 2:]
        samples = struct.unpack("<%dh" % (len(data) // 2), data[:len(data) // 2 * 2])
        for start in range(0, len(samples) - WINDOW + 1, WINDOW):
            chunk = samples[start:start + WINDOW]
            rms = math.sqrt(sum(x * x for x in chunk) / WINDOW)
            rises = sum(1 for a, b in zip(chunk, chunk[1:]) if a < 0 <= b)
            yield rms, rises * RATE / WINDOW

    def set_mark(self):
        self.mark = os.path.getsize(self.path) // 2

    def close(self):
        self.process.kill()
        self.process.wait()
        self.file.close()


def tone_levels(recording):
    """Levels of the windows that hold a 1 kHz (+- 2 %) tone from start to end."""
    return [rms for rms, frequency in recording.windows_since_mark() if abs(frequency - 1000) <= 20 and rms > 100]


def wait_for(what, condition, timeout=90):
    deadline = time.monotonic() + timeout
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() > deadline:
            raise RuntimeError("no " + what + " within %d s" % timeout)
        time.sleep(0.25)


def run(wine_run, folder, port, pulse_server, work, with_sink):
    from render_check import View  # the same driver as the renderer check
    failures = []
    os.environ["PULSE_SERVER"] = pulse_server  # for Wine's winepulse and for parec
    recording = Recording(work, dict(os.environ)) if with_sink else None
    view = View(wine_run, folder, (port, 80, "live"), "")
    try:
        view.expect("window 0")
        view.command("audio", "audio")
        if recording is None:
            # No device: the picture still comes, and quitting ends cleanly.
            view.command("volume 50", "volume")
            return failures
        loud = wait_for("1 kHz tone", lambda: sorted(tone_levels(recording))[-4:] if len(tone_levels(recording)) >= 4 else None)
        view.command("volume 50", "volume")
        recording.set_mark()
        # Frames queued at volume 100 play out first: take the quietest tone windows after the change.
        quiet = wait_for("tone at volume 50", lambda: sorted(tone_levels(recording))[:4] if len(tone_levels(recording)) >= 8 else None)
        ratio = 20 * math.log10(sum(quiet) / len(quiet) / (sum(loud) / len(loud)))
        print("tone level %.0f at volume 100, %.0f at volume 50: %.1f dB" % (
            sum(loud) / len(loud), sum(quiet) / len(quiet), ratio), flush=True)
        if not -7.5 <= ratio <= -4.5:
            failures.append("volume 50 changes the level by %.1f dB, not about -6 dB" % ratio)
        view.command("mute 1", "mute")
        recording.set_mark()
        wait_for("silence after mute", lambda: any(rms < 50 for rms, _ in recording.windows_since_mark()), timeout=30)
        recording.set_mark()
        view.command("mute 0", "mute")
        wait_for("tone after unmute", lambda: len(tone_levels(recording)) >= 2)
        # Quitting with the tone playing: stopping the sound waits for the queued buffers,
        # at most 3 s, so the whole quit (stop, delete, exit) ends within 3.5 s.
        started = time.monotonic()
        view.command("quit", "bye")
        took = time.monotonic() - started
        view.process.wait(timeout=30)
        print("quit with the tone playing took %.2f s" % took, flush=True)
        if took > 3.5:
            failures.append("quit with the tone playing took %.2f s, more than 3.5 s" % took)
    finally:
        closed = view.close()
        if closed:
            failures.append(closed)
        if recording is not None:
            recording.close()
    return failures


def main():
    wine_run, folder = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    work = tempfile.mkdtemp(prefix="snd-", dir="/tmp")  # short: the server's socket lives here
    port = free_port()
    server = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "peers", "gst_rtsp_server.py"), str(port),
                               "--tone", "mulaw"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    socket_path = os.path.join(work, "native")
    pulse = subprocess.Popen(["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                              "-L", "module-null-sink", "-L", "module-native-protocol-unix socket=" + socket_path],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             env=dict(os.environ, HOME=work, XDG_RUNTIME_DIR=work))
    failures = []
    try:
        if not server.stdout.readline().startswith("listening"):
            sys.exit("the RTSP server did not start")
        wait_for("sound server", lambda: os.path.exists(socket_path), timeout=30)
        for name, server_path, with_sink in (("no sound server", os.path.join(work, "none"), False),
                                             ("null sink", socket_path, True)):
            failures += [name + ": " + f for f in run(wine_run, folder, port, "unix:" + server_path, work, with_sink)]
    finally:
        pulse.kill()
        server.kill()
        pulse.wait()
        server.wait()
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print("FAIL " + failure)
    print("%d failed" % len(failures))
    sys.exit(1 if failures else 0)


main()
