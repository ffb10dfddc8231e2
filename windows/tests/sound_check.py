#!/usr/bin/env python3
"""Sound out under Wine: vexa-view.exe with the real VexaSDK.dll plays the 1 kHz G.711 tone
of GStreamer's RTSP server into a private PulseAudio null sink, and parec records the sink.
The tone must arrive at 1000 Hz +- 2 %, its level must drop by about 6 dB with volume 50,
muting must silence it, and the program must end cleanly on "quit" while playing (the time
it took is printed; 20 s is a limit, not a pace). Without a sound server Wine has no
wave-out device: opening must fail cleanly (the program still shows the picture and ends
cleanly).

  sound_check.py WINE_RUN FOLDER
FOLDER holds vexa-view.exe and VexaSDK.dll. Needs DISPLAY.
"""
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from live_peers import free_port  # noqa: E402
from null_sink import NullSink, wait_for  # noqa: E402


def run(wine_run, folder, port, pulse_server, sink):
    from render_check import View  # the same driver as the renderer check
    failures = []
    os.environ["PULSE_SERVER"] = pulse_server  # for Wine's winepulse
    recording = sink.record() if sink is not None else None
    view = View(wine_run, folder, (port, 80, "live"), "")
    try:
        view.expect("window 0")
        view.command("audio", "audio")
        if recording is None:
            # No device: the picture still comes, and quitting ends cleanly.
            view.command("volume 50", "volume")
            return failures
        loud = wait_for("1 kHz tone", lambda: sorted(recording.tone_levels(1000))[-4:]
                        if len(recording.tone_levels(1000)) >= 4 else None, describe=recording.summary)
        view.command("volume 50", "volume")
        recording.set_mark()
        # Frames queued at volume 100 play out first: take the quietest tone windows after the change.
        quiet = wait_for("tone at volume 50", lambda: sorted(recording.tone_levels(1000))[:4]
                         if len(recording.tone_levels(1000)) >= 8 else None, describe=recording.summary)
        ratio = 20 * math.log10(sum(quiet) / len(quiet) / (sum(loud) / len(loud)))
        print("tone level %.0f at volume 100, %.0f at volume 50: %.1f dB" % (
            sum(loud) / len(loud), sum(quiet) / len(quiet), ratio), flush=True)
        if not -7.5 <= ratio <= -4.5:
            failures.append("volume 50 changes the level by %.1f dB, not about -6 dB" % ratio)
        view.command("mute 1", "mute")
        recording.set_mark()
        # Two seconds of silence in a row: a gap in the tone alone is no proof of the mute.
        wait_for("silence after mute", lambda: recording.longest_silence() >= 8, timeout=30, describe=recording.summary)
        recording.set_mark()
        view.command("mute 0", "mute")
        wait_for("tone after unmute", lambda: len(recording.tone_levels(1000)) >= 2, describe=recording.summary)
        # Quitting with the tone playing: stopping the sound waits for the queued buffers,
        # at most 3 s, so on a quiet machine the whole quit (stop, delete, exit) ends within
        # about 3.5 s. The limit is a generous one: beside stress-ng it took 4.1 s, and a quit
        # that waited on the endless live tone would never end.
        started = time.monotonic()
        view.command("quit", "bye")
        took = time.monotonic() - started
        view.process.wait(timeout=30)
        print("quit with the tone playing took %.2f s" % took, flush=True)
        if took > 20:
            failures.append("quit with the tone playing took %.2f s, more than 20 s" % took)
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
    sink = None
    failures = []
    try:
        sink = NullSink(work)
        if not server.stdout.readline().startswith("listening"):
            sys.exit("the RTSP server did not start")
        for name, pulse_server, with_sink in (("no sound server", "unix:" + os.path.join(work, "none"), None),
                                              ("null sink", sink.server, sink)):
            failures += [name + ": " + f for f in run(wine_run, folder, port, pulse_server, with_sink)]
    finally:
        if sink is not None:
            sink.close()
        server.kill()
        server.wait()
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print("FAIL " + failure)
    print("%d failed" % len(failures))
    sys.exit(1 if failures else 0)


main()
