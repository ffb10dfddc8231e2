"""A private PulseAudio server with a null sink for the sound checks of the Windows programs
under Wine (winepulse plays into it when PULSE_SERVER names it), and parec's recording of the
sink, read as levels and rates of quarter-second windows.
"""
import math
import os
import struct
import subprocess
import time

RATE = 8000
WINDOW = RATE // 4  # samples per measured quarter second


def wait_for(what, condition, timeout=90):
    """condition()'s first true answer, asked every quarter second; RuntimeError after TIMEOUT s."""
    deadline = time.monotonic() + timeout
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() > deadline:
            raise RuntimeError("no " + what + " within %d s" % timeout)
        time.sleep(0.25)


class NullSink:
    """pulseaudio with one null sink, listening on a socket in WORK (keep the path short)."""

    def __init__(self, work):
        socket_path = os.path.join(work, "native")
        self.server = "unix:" + socket_path
        self.work = work
        self.process = subprocess.Popen(["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                         "--use-pid-file=no", "-L", "module-null-sink",
                                         "-L", "module-native-protocol-unix socket=" + socket_path],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        env=dict(os.environ, HOME=work, XDG_RUNTIME_DIR=work))
        wait_for("sound server", lambda: os.path.exists(socket_path) or self.process.poll() is not None, timeout=30)
        if self.process.poll() is not None:
            raise RuntimeError("pulseaudio ended at start")

    def record(self):
        return Recording(self.work, dict(os.environ, PULSE_SERVER=self.server))

    def close(self):
        self.process.kill()
        self.process.wait()


class Recording:
    """parec of the null sink's monitor into a file, read in quarter-second windows."""

    def __init__(self, work, env):
        self.path = os.path.join(work, "sink.raw")
        self.file = open(self.path, "wb")
        self.process = subprocess.Popen(["parec", "-d", "null.monitor", "--raw", "--format=s16le", "--rate=%d" % RATE,
                                         "--channels=1"], stdout=self.file, env=env)
        self.mark = 0

    def windows_since_mark(self):
        """(level, rate of rising zero crossings in Hz) of each whole window since the mark."""
        data = open(self.path, "rb").read()[self.mark * 2:]
        samples = struct.unpack("<%dh" % (len(data) // 2), data[:len(data) // 2 * 2])
        for start in range(0, len(samples) - WINDOW + 1, WINDOW):
            chunk = samples[start:start + WINDOW]
            rms = math.sqrt(sum(x * x for x in chunk) / WINDOW)
            rises = sum(1 for a, b in zip(chunk, chunk[1:]) if a < 0 <= b)
            yield rms, rises * RATE / WINDOW

    def tone_levels(self, hz):
        """Levels of the windows since the mark that hold a tone of HZ (+- 2 %)."""
        return [rms for rms, rate in self.windows_since_mark() if abs(rate - hz) <= hz / 50 and rms > 100]

    def longest_silence(self):
        """The most windows in a row without sound since the mark."""
        longest = run = 0
        for rms, _ in self.windows_since_mark():
            run = run + 1 if rms < 50 else 0
            longest = max(longest, run)
        return longest

    def set_mark(self):
        self.mark = os.path.getsize(self.path) // 2

    def close(self):
        self.process.kill()
        self.process.wait()
        self.file.close()
