#!/usr/bin/env python3
"""The control's recording, snapshots and talk-back with the real VexaSDK.dll under Wine:
GStreamer's RTSP server sends the live picture, the web front end stand-in answers the
codec query. Checked afterwards with ffprobe: two BMP snapshots taken in one second
(milliseconds in their names) and the AVI files of a manual recording, named with the page's
prefix. Talk-back: the page's enableMIC asks param.cgi for the codec and starts the library's
microphone worker (a 440 Hz sine source instead of a sound card), which posts to transmit.cgi;
the stand-in stores what it hears as a WAV, checked for the tone, with the stand-in announcing
A-law, then mu-law, then 16-bit PCM.

usage: viewer_sdk_features.py WINE_RUN FOLDER WEB_FRONTEND
FOLDER holds viewer-host.exe, VexaViewer.ocx and the real VexaSDK.dll.
"""
import base64
import glob
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from viewer_features import free_port, wait_listening, windows_path  # noqa: E402

USER, PASSWORD, REALM = "admin", "secret", "camera"
RECORD_CHECK = os.path.join(HERE, "..", "..", "tests", "record_check.py")
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL: " + message)


def probe(path):
    result = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name,width,height",
                             "-of", "json", path], capture_output=True, text=True, timeout=60)
    return json.loads(result.stdout or "{}").get("streams", []) if result.returncode == 0 else []


def logged_in(web_port, size):
    """The page's first steps: the control created at `size`, the server named, logged in
    with the HA1 as the password."""
    ha1 = hashlib.md5(("%s:%s:%s" % (USER, REALM, PASSWORD)).encode()).hexdigest()
    return [
        {"register": "VexaViewer.ocx"}, {"create": "clsid", "size": size}, {"wait_event": "OcxReady"},
        {"call": "setServerInfo", "args": ["127.0.0.1", web_port, 0], "expect": True},
        {"call": "setMediaURL", "args": ["live"], "expect": True},
        {"call": "Login", "args": [USER, ha1], "expect": True},
    ]


def scenario(web_port, rtsp_port, work, talked):
    pictures = windows_path(os.path.join(work, "pics"))
    return {"steps": logged_in(web_port, [640, 480]) + [
        {"call": "SetRTSPStreamPort", "args": [rtsp_port]},
        {"call": "setRTPType", "args": [0], "expect": True},
        {"call": "play", "expect": 0},
        {"wait_event": "OnConnect", "args": [0], "timeout_ms": 30000},
        {"pump_ms": 2000},
        {"call": "setFilePath", "args": [2, pictures], "expect": True},
        {"call": "setSnapshotFileName", "args": [0, "snap_"], "expect": True},
        {"call": "setSnapshotFileName", "args": [1, "1"], "expect": True},
        # The library keeps one snapshot request at a time: the second is asked for once the
        # first is written (the names carry milliseconds, so two in one second differ).
        {"call": "saveSnapshot", "expect": True},
        {"wait_files": pictures + "\\*.bmp", "count": 1, "timeout_ms": 20000},
        {"call": "saveSnapshot", "expect": True},
        {"wait_files": pictures + "\\*.bmp", "count": 2, "timeout_ms": 20000},
        {"call": "setFilePath", "args": [1, windows_path(os.path.join(work, "video"))], "expect": True},
        {"call": "setRecFileNameParm", "args": [0, "front_"], "expect": True},
        {"call": "startRecord", "expect": 1},
        {"wait_event": "ActionStatus", "args": [1, 0, 0], "timeout_ms": 20000},
        {"pump_ms": 5000},
        {"call": "stopRecord", "expect": 1},
        {"wait_event": "ActionStatus", "args": [0, 0, 0], "timeout_ms": 20000},
        {"call": "enableMIC", "expect": True},
        talked_step(talked),
        {"call": "disableMIC", "expect": True},
        {"pump_ms": 1000},
        {"call": "stop", "expect": True},
        {"close": True},
    ]}


def talked_step(talked):
    """The microphone stays on until TALKED exists: run_host creates it once the stand-in has
    two seconds of the talk-back (a fixed time once left a loaded machine's talk-back empty)."""
    return {"wait_files": windows_path(talked), "count": 1, "timeout_ms": 150000}


def talk_scenario(web_port, talked):
    """Only what talk-back needs: the server, the login and connect (the library's network
    record), then the microphone on until the stand-in has heard two seconds."""
    return {"steps": logged_in(web_port, [320, 240]) + [
        {"call": "connect", "expect": 0},
        {"call": "enableMIC", "expect": True},
        talked_step(talked),
        {"call": "disableMIC", "expect": True},
        {"close": True},
    ]}


TWO_SECONDS = 44 + 2 * 8000 * 2  # a WAV header and two seconds of 8 kHz 16-bit samples


def run_host(wine_run, folder, scenario_path, talkback, talked):
    """Runs viewer-host on the scenario (the library's talk-back takes a sine tone instead of
    a sound card the machine lacks). Meanwhile, once a talk-back file that was not there
    before holds two seconds, creates TALKED. Returns viewer-host's exit status (None when it
    did not end within 280 s) and that file (None when none grew so far)."""
    before = set(os.listdir(talkback))
    host = subprocess.Popen([wine_run, os.path.join(folder, "viewer-host.exe"), scenario_path], cwd=folder,
                            env=dict(os.environ, VEXASDK_MIC_SOURCE="sine"))
    heard = None
    deadline = time.monotonic() + 280
    while host.poll() is None and time.monotonic() < deadline:
        if heard is None:
            for name in sorted(set(os.listdir(talkback)) - before):
                if os.path.getsize(os.path.join(talkback, name)) >= TWO_SECONDS:
                    heard = os.path.join(talkback, name)
                    open(talked, "w").close()
                    break
        time.sleep(0.1)
    if host.poll() is None:
        host.kill()
        host.wait()
        return None, heard
    return host.returncode, heard


def stored_talk_back(log_path, codec, path):
    """Whether the stand-in has stored PATH as talk-back in CODEC, waited for up to 30 s (it
    completes the file when the connection ends)."""
    deadline = time.monotonic() + 30
    line = "talk-back stored %s (%s," % (path, codec)
    while time.monotonic() < deadline:
        with open(log_path) as log:
            if line in log.read():
                return True
        time.sleep(0.1)
    return False


def check_host(status, what):
    check(status == 0, "viewer-host failed (%s, exit status %s)" %
          (what, "none: it did not end within 280 s" if status is None else "%#x" % (status & 0xFFFFFFFF)))


def check_tone(log_path, codec, path):
    check(path is not None, "the stand-in got two seconds of talk-back in %s" % codec)
    if path is None:
        return
    check(stored_talk_back(log_path, codec, path), "talk-back in %s reached transmit.cgi and was stored" % codec)
    result = subprocess.run([sys.executable, RECORD_CHECK, "wav", path, "--hz", "440"], capture_output=True, text=True,
                            timeout=60)
    print(result.stdout, end="")
    check(result.returncode == 0, "the %s talk-back holds the 440 Hz tone: %s" % (codec, result.stdout + result.stderr))


def set_codec(root, codec):
    with open(os.path.join(root, "etc", "device.conf"), "w") as config:
        config.write("AudioOutput.A0.Codec.Type=%s\nAudioOutput.A0.Codec.Rate=8000\n" % codec)


def main():
    wine_run, folder, web_frontend = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3]
    with tempfile.TemporaryDirectory(prefix="vsdk") as work:
        stream = os.path.join(work, "bars.h264")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "smptebars=size=640x480:rate=25", "-t", "60",
                        "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-bf", "0", stream], check=True)
        root = os.path.join(work, "root")
        for sub in ("etc", "var/auth", "var/talkback"):
            os.makedirs(os.path.join(root, sub))
        set_codec(root, "alaw")
        with open(os.path.join(root, "var", "auth", "secret.passwd"), "w") as users:
            users.write("1 %s\n" % base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode())
        web_port, rtsp_port = free_port(), free_port()
        web_log = open(os.path.join(work, "web-frontend.log"), "w")
        web = subprocess.Popen([web_frontend, "-p", str(web_port), "-a", "digest"], env=dict(os.environ, CAMERA_ROOT=root),
                               stdout=web_log, stderr=subprocess.STDOUT)
        rtsp = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "viewer_rtsp_server.py"), str(rtsp_port), stream],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            wait_listening(web_port, web)
            line = rtsp.stdout.readline()
            if not line.startswith("listening"):
                sys.exit("the RTSP server did not start: " + line)
            path = os.path.join(work, "scenario.json")
            talkback = os.path.join(root, "var", "talkback")
            talked = os.path.join(work, "talked-alaw")
            json.dump(scenario(web_port, rtsp_port, work, talked), open(path, "w"))
            status, heard = run_host(wine_run, folder, path, talkback, talked)
            check_host(status, "the whole scenario")
            check_tone(web_log.name, "alaw", heard)
            # The other codecs the stand-in can announce, one control each.
            for codec in ("ulaw", "PCM"):
                set_codec(root, codec)
                talked = os.path.join(work, "talked-" + codec)
                json.dump(talk_scenario(web_port, talked), open(path, "w"))
                status, heard = run_host(wine_run, folder, path, talkback, talked)
                check_host(status, "talk-back in " + codec)
                check_tone(web_log.name, codec, heard)
        finally:
            for process in (web, rtsp):
                process.terminate()
                process.wait(timeout=10)
        snaps = sorted(glob.glob(os.path.join(work, "pics", "*.bmp")))
        check(len(snaps) == 2, "two snapshots in a row get two names: %s" % snaps)
        for snap in snaps:
            check(re.fullmatch(r"snap_\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d-\d{4}\.bmp", os.path.basename(snap)) is not None,
                  "snapshot name %s" % os.path.basename(snap))
            streams = probe(snap)
            check(streams and streams[0].get("width") == 640 and streams[0].get("height") == 480,
                  "ffprobe reads %s as 640x480: %s" % (snap, streams))
        clips = glob.glob(os.path.join(work, "video", "**", "*.avi"), recursive=True)
        check(len(clips) >= 1, "the recording wrote AVI files: %s" % clips)
        for clip in clips:
            check(os.path.basename(clip).startswith("front_"), "recording name %s has the prefix" % clip)
            check(any(s.get("codec_name") == "h264" for s in probe(clip)), "ffprobe reads H.264 in %s" % clip)
        if failures:
            print("web front end: " + open(os.path.join(work, "web-frontend.log")).read())
    print("%d failed" % len(failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
