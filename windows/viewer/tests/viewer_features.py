#!/usr/bin/env python3
"""Runs one feature scenario of the viewer control under Wine with the camera's web front end
stand-in beside it (Digest, the motion rectangles of channel 0, the audio output codec).

usage: viewer_features.py EMULATOR FEATURE_DIR WEB_FRONTEND SCENARIO.json
The scenario sees WEB_PORT, HA1 (of admin/secret in realm "camera"), MOTION_FILE (the stand-in's
file of channel 0) and WORK (an empty folder for recordings and snapshots) as Windows paths.
"""
import base64
import hashlib
import os
import socket
import subprocess
import sys
import tempfile
import time

USER, PASSWORD, REALM = "admin", "secret", "camera"
MOTION = "Rect1_left=160\nRect1_top=60\nRect1_right=320\nRect1_bottom=180\nResWidth=320\nResHeight=240\n"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, process):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if process.poll() is not None:
            sys.exit("web-frontend ended at start")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit("web-frontend does not listen on %d" % port)


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def main():
    emulator, folder, web_frontend, scenario = sys.argv[1:5]
    # WORK lies in the feature folder, not in /tmp: Wine's folder browser finds a path's folders
    # in its tree by their modification times as it first listed them, and the other tests of a
    # run change /tmp's all the time: once it changed after the browser listed it, no folder
    # under /tmp can be selected.
    with tempfile.TemporaryDirectory(prefix="vfeat") as root, \
            tempfile.TemporaryDirectory(prefix="work-", dir=folder) as work:
        for sub in ("etc", "var/auth", "var/motion"):
            os.makedirs(os.path.join(root, sub))
        with open(os.path.join(root, "etc", "device.conf"), "w") as config:
            config.write("AudioOutput.A0.Codec.Type=alaw\nAudioOutput.A0.Codec.Rate=8000\n")
        with open(os.path.join(root, "var", "auth", "secret.passwd"), "w") as users:
            users.write("1 %s\n" % base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode())
        with open(os.path.join(root, "var", "motion", "ch0"), "w") as motion:
            motion.write(MOTION)
        port = free_port()
        server = subprocess.Popen([web_frontend, "-p", str(port), "-a", "digest"], env=dict(os.environ, CAMERA_ROOT=root),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        try:
            wait_listening(port, server)
            environment = dict(os.environ, WEB_PORT=str(port),
                               HA1=hashlib.md5(("%s:%s:%s" % (USER, REALM, PASSWORD)).encode()).hexdigest(),
                               MOTION_FILE=windows_path(os.path.join(root, "var", "motion", "ch0")),
                               WORK=windows_path(work))
            result = subprocess.run(emulator.split(";") + [os.path.join(folder, "viewer-host.exe"), scenario],
                                    cwd=folder, env=environment, timeout=280)
            return result.returncode
        finally:
            server.terminate()
            server.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())
