#!/usr/bin/python3
"""A GStreamer RTSP server with live H.264 video (640x480, 25 fps, openh264 with a key frame every 2 s)
and G.711 mu-law audio (8 kHz, 440 Hz) as rtsp://127.0.0.1:PORT/av; prints "listening"
when ready.

  gst_av_server.py PORT
"""
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def main():
    port = sys.argv[1]
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(port)
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(
        "( videotestsrc is-live=true ! video/x-raw,width=640,height=480,framerate=25/1 ! videoconvert "
        "! openh264enc gop-size=50 ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1 "
        "audiotestsrc is-live=true freq=440 ! audioconvert ! audioresample ! audio/x-raw,rate=8000,channels=1 "
        "! mulawenc ! rtppcmupay name=pay1 pt=0 )")
    factory.set_shared(True)
    server.get_mount_points().add_factory("/av", factory)
    if server.attach(None) == 0:
        sys.exit("cannot listen on port " + port)
    print("listening", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
