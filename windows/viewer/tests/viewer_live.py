#!/usr/bin/env python3
"""A page's script against a live RTSP server: viewer-host with the real VexaSDK.dll
(setServerInfo, setMediaURL, Login, setRTPType, play) must get OnConnect(0) for each
transport, and the control's window must show the colour bars of the stream.

  viewer_live.py WINE_RUN FOLDER
FOLDER holds viewer-host.exe, VexaViewer.ocx and the real VexaSDK.dll. The server is
GStreamer's, once without and once with RTSP Digest (the page's password is the HA1).
"""
import hashlib
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
BARS = [(192, 192, 192), (192, 192, 0), (0, 192, 192), (0, 192, 0), (192, 0, 192), (192, 0, 0), (0, 0, 192)]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_bmp(path):
    data = open(path, "rb").read()
    offset, = struct.unpack_from("<I", data, 10)
    width, height = struct.unpack_from("<ii", data, 18)
    stride = (width * 3 + 3) // 4 * 4

    def pixel(x, y):  # y from the top
        row = height - 1 - y
        b, g, r = data[offset + row * stride + x * 3: offset + row * stride + x * 3 + 3]
        return r, g, b
    return width, height, pixel


def shows_bars(path):
    width, height, pixel = read_bmp(path)
    y = height // 3
    for index, expected in enumerate(BARS):
        x = int((index + 0.5) * width / 7)
        if any(abs(a - b) > 40 for a, b in zip(pixel(x, y), expected)):
            return "bar %d reads %s, not %s" % (index, pixel(x, y), expected)
    return ""


def run_page(wine_run, folder, work, port, user, password, rtp_type, name):
    capture = os.path.join(work, name + ".bmp")
    steps = [
        {"register": "VexaViewer.ocx"},
        {"create": "clsid", "size": [640, 480]},
        {"wait_event": "OcxReady"},
        {"call": "setServerInfo", "args": ["127.0.0.1", 80, 0], "expect": True},
        {"call": "setMediaURL", "args": ["live"], "expect": True},
        {"call": "Login", "args": [user, password], "expect": True},
        {"call": "SetRTSPStreamPort", "args": [port]},
        {"call": "setRTPType", "args": [rtp_type], "expect": True},
        {"call": "play", "expect": 0},
        {"wait_event": "OnConnect", "args": [0], "timeout_ms": 30000},
        {"pump_ms": 3000},
        {"capture": "Z:" + capture.replace("/", "\\")},
        {"call": "stop", "expect": True},
    ]
    scenario = os.path.join(work, name + ".json")
    json.dump({"steps": steps}, open(scenario, "w"))
    run = subprocess.run([wine_run, os.path.join(folder, "viewer-host.exe"), scenario], cwd=folder, timeout=240)
    if run.returncode != 0:
        return "viewer-host failed"
    return shows_bars(capture)


def main():
    wine_run, folder = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    work = tempfile.mkdtemp(prefix="viewer-live-")
    stream = os.path.join(work, "bars.h264")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "smptebars=size=640x480:rate=25", "-t", "60",
                    "-pix_fmt", "yuv420p", "-c:v", "libx264", "-g", "25", "-bf", "0", stream], check=True)
    failures = []
    for user, password in ((None, None), ("viewer", "secret")):
        port = free_port()
        command = ["/usr/bin/python3", os.path.join(HERE, "viewer_rtsp_server.py"), str(port), stream]
        page_password = ""
        if user:
            command += [user, password]
        server = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            line = server.stdout.readline().strip()
            if not line.startswith("listening"):
                sys.exit("the RTSP server did not start: " + line)
            realm = line[len("listening "):]
            if user:
                page_password = hashlib.md5(("%s:%s:%s" % (user, realm, password)).encode()).hexdigest()
            for rtp_type in (0, 1):  # TCP and UDP; the HTTP tunnel is the camera's (tavrind) alone
                name = "page-%s-%d" % ("digest" if user else "open", rtp_type)
                failure = run_page(wine_run, folder, work, port, user or "", page_password, rtp_type, name)
                if failure:
                    failures.append(name + ": " + failure)
        finally:
            server.kill()
            server.wait()
    for failure in failures:
        print("FAIL " + failure)
    print("%d passed, %d failed" % (4 - len(failures), len(failures)))
    sys.exit(1 if failures else 0)


main()
