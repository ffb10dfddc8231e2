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
# A window's sound is judged on its 5 ms blocks (five periods of the 1 kHz tone) that are not
# silent: a player that falls behind on a loaded machine leaves gaps in the sink, which must
# neither hide the tone's pitch nor lower its level. A window that is mostly gaps has none.
BLOCK = RATE // 200
SILENT = 50  # level below which a block or a window holds no sound


def level(samples):
    return math.sqrt(sum(x * x for x in samples) / len(samples)) if samples else 0.0


def window_figures(chunk):
    """(level of the whole window, level of its sounding blocks, rate in Hz of the rising zero
    crossings in its sounding blocks); the last two are 0 when less than half of it sounds."""
    sounding = []
    for start in range(0, len(chunk), BLOCK):
        block = chunk[start:start + BLOCK]
        if level(block) >= SILENT:
            sounding.extend(block)
    whole = level(chunk)
    if len(sounding) < len(chunk) // 2:
        return whole, 0.0, 0.0
    # A join of two blocks that were apart adds or loses at most one crossing.
    rises = sum(1 for a, b in zip(sounding, sounding[1:]) if a < 0 <= b)
    return whole, level(sounding), rises * RATE / len(sounding)


def windows(samples):
    """window_figures() of each whole window of SAMPLES."""
    for start in range(0, len(samples) - WINDOW + 1, WINDOW):
        yield window_figures(samples[start:start + WINDOW])


def wait_for(what, condition, timeout=90, describe=None):
    """condition()'s first true answer, asked every quarter second; RuntimeError after TIMEOUT s
    (with what describe() says of the state, when given)."""
    deadline = time.monotonic() + timeout
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() > deadline:
            raise RuntimeError("no " + what + " within %d s" % timeout + ("; " + describe() if describe else ""))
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

    def samples_since_mark(self):
        with open(self.path, "rb") as recorded:
            data = recorded.read()[self.mark * 2:]
        return struct.unpack("<%dh" % (len(data) // 2), data[:len(data) // 2 * 2])

    def windows_since_mark(self):
        return windows(self.samples_since_mark())

    def tone_levels(self, hz):
        """Sounding levels of the windows since the mark that hold a tone of HZ (+- 2 %)."""
        return [sounding for _, sounding, rate in self.windows_since_mark()
                if abs(rate - hz) <= hz / 50 and sounding > 100]

    def longest_silence(self):
        """The most windows in a row without sound since the mark."""
        longest = run = 0
        for whole, _, _ in self.windows_since_mark():
            run = run + 1 if whole < SILENT else 0
            longest = max(longest, run)
        return longest

    def summary(self):
        """What was recorded since the mark, for a failure's message."""
        samples = self.samples_since_mark()
        last = " ".join("%.0f/%.0f/%.0fHz" % f for f in list(windows(samples))[-12:])
        return "%.2f s recorded since the mark; the last windows (level/sounding level/rate): %s" % (
            len(samples) / RATE, last or "none")

    def set_mark(self):
        self.mark = os.path.getsize(self.path) // 2

    def close(self):
        self.process.kill()
        self.process.wait()
        self.file.close()
