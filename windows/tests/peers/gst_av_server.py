#!/usr/bin/python3
"""GStreamer's RTSP server for the renderer and sound-out checks: rtsp://127.0.0.1:PORT/live
carries the H.264 stream FILE and, with --mulaw or --alaw, a 1 kHz tone as G.711; prints
"listening" when ready.

  gst_av_server.py PORT FILE [--mulaw|--alaw]
"""
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def main():
    port, path = sys.argv[1], sys.argv[2]
    options = sys.argv[3:]
    audio = ""
    if "--alaw" in options or "--mulaw" in options:
        payloader = "alawenc ! rtppcmapay" if "--alaw" in options else "mulawenc ! rtppcmupay"
        audio = ("audiotestsrc is-live=true freq=1000 volume=0.5 ! audio/x-raw,rate=8000,channels=1 ! %s name=pay1"
                 % payloader)
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(port)
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(
        "( filesrc location=%s ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1 %s )" % (path, audio))
    factory.set_shared(True)
    server.get_mount_points().add_factory("/live", factory)
    if server.attach(None) == 0:
        sys.exit("cannot listen on port " + port)
    print("listening", flush=True)
    GLib.MainLoop().run()


main()
