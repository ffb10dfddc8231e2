#!/usr/bin/env python3
"""What the page's calls do to the live picture and sound, with the real VexaSDK.dll under
Wine: GStreamer's RTSP server sends colour bars and a 1 kHz G.711 tone, the web front end
stand-in answers the control's CGI requests (Digest, the motion rectangles of channel 0).

  overlays: in full screen on the stage's display (its pixels read back from the X server;
    on a second display Wine's full-screen window once stayed black after another check had
    run): the control's window is then a child of the desktop, and only such windows show
    what Direct3D presents under Wine. setLiveOSD and
    SetLiveOSDEx2 draw their text in the colour and at the corner asked; focus assist
    outlines its rectangle in yellow and writes its readout; startMotionSetting(0) outlines
    the stand-in's rectangle in red while it is the current one and not once another is,
    and setMotionRect(5) outlines the whole picture in the second rectangle's green.
  sound: enableAudio plays the tone into a private PulseAudio null sink (recorded with
    parec); setAudioVolume(50) lowers it by about 6 dB, setAudioVolume(0) silences it and
    setAudioVolume(100) brings it back.

usage: viewer_live_checks.py WINE_RUN FOLDER WEB_FRONTEND AV_SERVER overlays|sound
FOLDER holds viewer-host.exe, VexaViewer.ocx and the real VexaSDK.dll; AV_SERVER is the
GStreamer server script (PORT --file FILE --tone mulaw).
"""
import base64
import hashlib
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from viewer_features import free_port, wait_listening, windows_path  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests"))
from null_sink import NullSink, wait_for  # noqa: E402

USER, PASSWORD, REALM = "admin", "secret", "camera"
# Channel 0's first rectangle: the right half of the picture's middle rows.
MOTION = "Rect1_left=160\nRect1_top=60\nRect1_right=320\nRect1_bottom=180\nResWidth=320\nResHeight=240\n"
RED, GREEN, YELLOW = [255, 0, 0], [0, 255, 0], [255, 255, 0]
PICTURE_WAIT_MS = 60000  # the library's threads draw the picture; on a loaded machine slowly


def pixels(rgb, box=(0, 0, 1, 1), near=0, **limits):
    """A step: the count of pixels near RGB inside BOX holds within the picture wait."""
    return {"pixels": dict({"rgb": rgb, "box": list(box), "near": near, "timeout_ms": PICTURE_WAIT_MS}, **limits)}


def control_steps():
    return [{"register": "VexaViewer.ocx"}, {"create": "clsid", "size": [640, 480]}, {"wait_event": "OcxReady"}]


def play_steps(web_port, rtsp_port):
    """The page's steps to the live picture: the server, the login (the HA1 as the password),
    the live stream over interleaved TCP."""
    ha1 = hashlib.md5(("%s:%s:%s" % (USER, REALM, PASSWORD)).encode()).hexdigest()
    return [
        {"call": "setServerInfo", "args": ["127.0.0.1", web_port, 0], "expect": True},
        {"call": "setMediaURL", "args": ["live"], "expect": True},
        {"call": "Login", "args": [USER, ha1], "expect": True},
        {"call": "SetRTSPStreamPort", "args": [rtsp_port]},
        {"call": "setRTPType", "args": [0], "expect": True},
        {"call": "play", "expect": 0},
        {"wait_event": "OnConnect", "args": [0], "timeout_ms": 60000},
    ]


# Where text and readouts land: the top left and bottom right eighths of the window.
TOP_LEFT, BOTTOM_RIGHT = (0, 0, 0.5, 0.25), (0.5, 0.75, 1, 1)


def overlay_steps(web_port, rtsp_port):
    """In full screen before the picture starts, so the library's Direct3D device is made on a
    child of the desktop (a run that moved the window there while Direct3D drew in it once
    found no text within a minute). The bars hold no colour at full strength: the outlines (cleared in their colour)
    and the text (drawn opaque in its colour, blended only at its edges) are what the counts
    find."""
    return control_steps() + [
        {"call": "setFullScreen", "expect": True},
        {"wait_event": "FullScreenOn"},
        {"window_rect": "monitor"},
    ] + play_steps(web_port, rtsp_port) + [
        # The picture: the grey bar's 75 % white over a seventh of the screen.
        pixels([192, 192, 192], near=12, at_least=50000),
        # setLiveOSD: title and rate, opaque, top left, colour index 2 (red), background choice 1.
        {"call": "setLiveOSD", "args": [1, 1, 0, 0, 2, 1, 0], "expect": True},
        pixels(RED, box=TOP_LEFT, near=8, at_least=40),
        pixels(RED, box=BOTTOM_RIGHT, near=8, at_most=0),
        # SetLiveOSDEx2: the camera's name in green at the bottom right, the red text gone.
        {"call": "SetLiveOSDEx2", "args": [True, False, False, False, False, False, 3, 1, "00FF00", "cam", 1],
         "expect": 1},
        pixels(GREEN, box=BOTTOM_RIGHT, near=8, at_least=40),
        pixels(RED, near=8, at_most=0),
        # No text asked for: none drawn.
        {"call": "SetLiveOSDEx2", "args": [False, False, False, False, False, False, 3, 1, "00FF00", "", 1],
         "expect": 1},
        pixels(GREEN, near=8, at_most=0),
        # Focus assist from the menu, its rectangle dragged with the mouse: the yellow outline,
        # and the readout in the library's own text style (red, bottom right).
        {"message": "WM_COMMAND", "wparam": 32769},
        {"message": "WM_LBUTTONDOWN", "at": [200, 150]},
        {"message": "WM_MOUSEMOVE", "at": [600, 450]},
        {"message": "WM_LBUTTONUP", "at": [600, 450]},
        pixels(YELLOW, near=8, at_least=1500),
        pixels(RED, box=BOTTOM_RIGHT, near=8, at_least=40),
        # Off again from the menu: both go.
        {"message": "WM_COMMAND", "wparam": 32769},
        pixels(YELLOW, near=8, at_most=0),
        pixels(RED, near=8, at_most=0),
        # The motion rectangles: the stand-in's first outlined in red while it is the current
        # one, along the window's right edge (its right is the picture's width).
        {"call": "startMotionSetting", "args": [0], "expect": True},
        pixels(RED, at_least=1500),
        pixels(RED, box=(0.9, 0, 1, 1), at_least=300),
        pixels(RED, box=(0, 0, 0.45, 1), at_most=0),
        # Another rectangle current: the first turns black, the one drawn is in its own colour.
        {"call": "setMotionRect", "args": [1], "expect": True},
        pixels(RED, at_most=0),
        {"call": "setMotionRect", "args": [5], "expect": True},
        pixels(GREEN, at_least=3000),
        pixels(GREEN, box=(0, 0, 0.1, 1), at_least=300),
        {"close": True},
    ]


def sound_steps(work):
    """The page turns the sound on and changes the volume; between the steps viewer-host waits
    for a file this script writes once it has heard the level asked for."""
    steps = [{"call": "enableAudio", "expect": True}]
    for number, volume in enumerate((50, 0, 100)):
        steps += [
            {"wait_files": windows_path(os.path.join(work, "heard%d" % number)), "count": 1, "timeout_ms": 120000},
            {"call": "setAudioVolume", "args": [volume], "expect": True},
            {"write_file": windows_path(os.path.join(work, "volume%d" % number))},
        ]
    steps += [{"wait_files": windows_path(os.path.join(work, "heard3")), "count": 1, "timeout_ms": 120000},
              {"call": "stop", "expect": True}, {"close": True}]
    return steps


def listen(work, recording, host):
    """Hears each volume step through the sink, then lets viewer-host take the next."""
    def proceed(number):
        open(os.path.join(work, "heard%d" % number), "w").close()

    def volume_set(number):
        wait_for("volume step %d" % number, lambda: os.path.exists(os.path.join(work, "volume%d" % number))
                 or host.poll() is not None)
        if host.poll() is not None:
            raise RuntimeError("viewer-host ended early")
        recording.set_mark()

    loud = wait_for("1 kHz tone", lambda: sorted(recording.tone_levels(1000))[-4:]
                    if len(recording.tone_levels(1000)) >= 4 else None, describe=recording.summary)
    proceed(0)
    volume_set(0)
    # Sound queued at the old volume plays out first: the quietest tone windows after the change.
    quiet = wait_for("tone at volume 50", lambda: sorted(recording.tone_levels(1000))[:4]
                     if len(recording.tone_levels(1000)) >= 8 else None, describe=recording.summary)
    ratio = 20 * math.log10(sum(quiet) / len(quiet) / (sum(loud) / len(loud)))
    print("tone level %.0f at volume 100, %.0f at volume 50: %.1f dB" % (
        sum(loud) / len(loud), sum(quiet) / len(quiet), ratio), flush=True)
    failures = [] if -7.5 <= ratio <= -4.5 else ["setAudioVolume(50) changes the level by %.1f dB" % ratio]
    proceed(1)
    volume_set(1)
    # Silence for two seconds on end: a gap in the sound while it plays is shorter.
    wait_for("silence after setAudioVolume(0)", lambda: recording.longest_silence() >= 8, timeout=60, describe=recording.summary)
    proceed(2)
    volume_set(2)
    back = wait_for("tone after setAudioVolume(100)", lambda: sorted(recording.tone_levels(1000))[-2:]
                    if len(recording.tone_levels(1000)) >= 2 else None, describe=recording.summary)
    if min(back) < 0.7 * min(loud):
        failures.append("setAudioVolume(100) brings the tone back at %.0f, not %.0f" % (min(back), min(loud)))
    proceed(3)
    return failures


def main():
    wine_run, folder, web_frontend, av_server, check = sys.argv[1:6]
    wine_run, folder = os.path.abspath(wine_run), os.path.abspath(folder)
    work = tempfile.mkdtemp(prefix="vlc-", dir="/tmp")  # short: the sound server's socket lives here
    processes = []
    cleanups = []
    failures = []
    try:
        root = os.path.join(work, "root")
        for sub in ("etc", "var/auth", "var/motion"):
            os.makedirs(os.path.join(root, sub))
        with open(os.path.join(root, "var", "auth", "secret.passwd"), "w") as users:
            users.write("1 %s\n" % base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode())
        with open(os.path.join(root, "var", "motion", "ch0"), "w") as motion:
            motion.write(MOTION)
        stream = os.path.join(work, "bars.h264")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "smptebars=size=640x480:rate=25", "-t", "300",
                        "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-bf", "0", stream], check=True)
        web_port, rtsp_port = free_port(), free_port()
        web = subprocess.Popen([web_frontend, "-p", str(web_port), "-a", "digest"], env=dict(os.environ, CAMERA_ROOT=root),
                               stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        processes.append(web)
        rtsp = subprocess.Popen(["/usr/bin/python3", av_server, str(rtsp_port), "--file", stream, "--tone", "mulaw"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        processes.append(rtsp)
        wait_listening(web_port, web)
        if not rtsp.stdout.readline().startswith("listening"):
            sys.exit("the RTSP server did not start")
        env = dict(os.environ)
        recording = None
        if check == "sound":
            sink = NullSink(work)
            cleanups.append(sink.close)
            env["PULSE_SERVER"] = sink.server  # for Wine's winepulse
            recording = sink.record()
            steps = control_steps() + play_steps(web_port, rtsp_port) + sound_steps(work)
        else:
            steps = overlay_steps(web_port, rtsp_port)
        scenario = os.path.join(work, "scenario.json")
        with open(scenario, "w") as out:
            json.dump({"steps": steps}, out)
        host = subprocess.Popen([wine_run, os.path.join(folder, "viewer-host.exe"), scenario], cwd=folder, env=env)
        processes.append(host)
        try:
            if recording is not None:
                failures += listen(work, recording, host)
        except RuntimeError as error:
            failures.append(str(error))
            host.kill()  # it would wait for the next step until its own time-out
        finally:
            if recording is not None:
                recording.close()
        try:
            if host.wait(timeout=240) != 0:
                failures.append("viewer-host failed")
        except subprocess.TimeoutExpired:
            failures.append("viewer-host did not end")
    finally:
        for process in reversed(processes):
            process.kill()
            process.wait()
        for cleanup in cleanups:
            cleanup()
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print("FAIL " + failure)
    print("%d failed" % len(failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
