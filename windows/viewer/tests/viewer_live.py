#!/usr/bin/env python3
"""A page's script against live RTSP servers: viewer-host with the real VexaSDK.dll
(setServerInfo, setMediaURL, Login, SetRTSPStreamPort, setRTPType, play) must get
OnConnect(0), the control's window on the virtual screen must show the colour bars, and
when the server goes away the page gets OnConnect(1).

  viewer_live.py WINE_RUN FOLDER NATIVE_BUILD
FOLDER holds viewer-host.exe, VexaViewer.ocx and the real VexaSDK.dll; NATIVE_BUILD the
camera's daemons. The servers: the camera's tavrind (interleaved TCP, UDP and the HTTP
tunnel through the web front end) and GStreamer's with RTSP Digest, whose page password
is the HA1.
"""
import hashlib
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "tests"))
from live_peers import Camera, Program, Screen, free_port, shows_bars_somewhere, wait_until  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PICTURE_LIMIT = 30  # seconds from OnConnect(0) to the picture

# Transports the page chooses with setRTPType: 0 interleaved TCP, 1 UDP, 3 the HTTP tunnel
# (the camera's web front end only).
TAVRIND_TYPES = (0, 1, 3)
GSTREAMER_TYPES = (0, 1)


def run_page(wine_run, folder, work, page, stop_server):
    """Runs one page; `page` holds the server's address, ports, path and credentials and
    the transport; stop_server() is called once the picture has been seen."""
    steps = [
        {"register": "VexaViewer.ocx"},
        {"create": "clsid", "size": [640, 480]},
        {"wait_event": "OcxReady"},
        {"call": "setServerInfo", "args": ["127.0.0.1", page["web_port"], 0], "expect": True},
        {"call": "setMediaURL", "args": [page["path"]], "expect": True},
        {"call": "Login", "args": [page["user"], page["password"]], "expect": True},
        {"call": "SetRTSPStreamPort", "args": [page["rtsp_port"]]},
        {"call": "setRTPType", "args": [page["type"]], "expect": True},
        {"call": "play", "expect": 0},
        {"wait_event": "OnConnect", "args": [0], "timeout_ms": 60000},
        # The script below stops the server once it has seen the picture.
        {"wait_event": "OnConnect", "args": [1], "timeout_ms": 240000},
        {"call": "stop", "expect": True},
    ]
    scenario = os.path.join(work, page["name"] + ".json")
    with open(scenario, "w") as f:
        json.dump({"steps": steps}, f)
    screen = Screen(24, "1024x768")
    # Wine never shows what Direct3D or DirectDraw present into a child window such as the
    # control's: not on Xvfb (GLX or Composite on or off), not on Xorg's dummy driver, not in
    # Wine's virtual desktop (top-level windows work: VexaSDK.render_chain checks both
    # renderers there). Wine's GDI Direct3D renderer shows a picture only because both then
    # fail to set up. So the page runs with those two taken away and the renderer chain
    # draws through its GDI end, as on a machine without either.
    host = Program([wine_run, os.path.join(folder, "viewer-host.exe"), scenario], cwd=folder,
                   env=dict(os.environ, DISPLAY=screen.display, WINEDLLOVERRIDES="d3d9,ddraw="))
    try:
        if host.expect(lambda line: "OnConnect" in line, 180) is None:
            return "no OnConnect: %s" % host.seen[-20:]
        if not host.seen[-1].endswith(" [0]"):
            return "the first OnConnect is %s" % host.seen[-1]
        last = [None]

        def picture():
            last[0] = shows_bars_somewhere(screen.grab(0, 0, 1024, 768))
            return last[0] == ""
        if not wait_until(picture, PICTURE_LIMIT):
            return last[0]
        stop_server()
        if host.expect(lambda line: "OnConnect" in line and line.endswith(" [1]"), 120) is None:
            return "no OnConnect(1) after the server went away: %s" % host.seen[-20:]
        try:
            status = host.process.wait(60)
        except subprocess.TimeoutExpired:
            return "viewer-host did not end"
        host.drain()
        return "" if status == 0 else "viewer-host failed: %s" % host.seen[-20:]
    finally:
        host.kill()
        screen.close()


def tavrind_pages(wine_run, folder, native_build, work):
    failures = []
    camera = Camera(native_build)
    try:
        for rtp_type in TAVRIND_TYPES:
            name = "tavrind-%d" % rtp_type
            page = {"name": name, "web_port": camera.web_port, "rtsp_port": camera.rtsp_port, "path": "live2",
                    "user": "", "password": "", "type": rtp_type}
            failure = run_page(wine_run, folder, work, page, camera.stop_tavrind)
            print("%s: %s" % (name, failure or "passed"), flush=True)
            if failure:
                failures.append(name + ": " + failure)
            camera.start_tavrind()
    finally:
        camera.close()
    return failures


def gstreamer_pages(wine_run, folder, work):
    stream = os.path.join(work, "bars.h264")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "smptebars=size=640x480:rate=25", "-t", "120",
                    "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-bf", "0", stream], check=True)
    failures = []
    user, password = "viewer", "secret"
    for rtp_type in GSTREAMER_TYPES:
        port = free_port()
        server = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "viewer_rtsp_server.py"), str(port), stream,
                                   user, password], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            line = server.stdout.readline().strip()
            if not line.startswith("listening"):
                sys.exit("the RTSP server did not start: " + line)
            realm = line[len("listening "):]
            ha1 = hashlib.md5(("%s:%s:%s" % (user, realm, password)).encode()).hexdigest()
            name = "gstreamer-digest-%d" % rtp_type
            page = {"name": name, "web_port": 80, "rtsp_port": port, "path": "live", "user": user, "password": ha1,
                    "type": rtp_type}
            failure = run_page(wine_run, folder, work, page, server.kill)
            print("%s: %s" % (name, failure or "passed"), flush=True)
            if failure:
                failures.append(name + ": " + failure)
        finally:
            server.kill()
            server.wait()
    return failures


def main():
    wine_run, folder, native_build = (os.path.abspath(argument) for argument in sys.argv[1:4])
    work = tempfile.mkdtemp(prefix="viewer-live-")
    failures = tavrind_pages(wine_run, folder, native_build, work) + gstreamer_pages(wine_run, folder, work)
    for failure in failures:
        print("FAIL " + failure)
    total = len(TAVRIND_TYPES) + len(GSTREAMER_TYPES)
    print("%d passed, %d failed" % (total - len(failures), len(failures)))
    sys.exit(1 if failures else 0)


main()
