#!/usr/bin/python3
"""A GStreamer RTSP server for the frame assembly's interoperability checks: serves the
H.264 elementary stream FILE as rtsp://127.0.0.1:PORT/h264 (parameter sets also in-band,
as STAP-A before each IDR) and prints "listening" when ready.

  gst_rtsp_server.py PORT FILE
"""
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def main():
    port, path = sys.argv[1], sys.argv[2]
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(port)
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch("( filesrc location=%s ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1 aggregate-mode=zero-latency )" % path)
    factory.set_shared(False)
    server.get_mount_points().add_factory("/h264", factory)
    if server.attach(None) == 0:
        sys.exit("cannot listen on port " + port)
    print("listening", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
