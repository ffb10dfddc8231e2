#!/usr/bin/python3
# The fan-out benchmark's side-by-side peer: gst-rtsp-server serving a recording of the
# camera's own H.264 profile, passed through (parsed, never decoded), one shared media for
# all viewers, in a loop, at the recording's own pace. Prints "listening" once it serves.
#
# Usage: rtsp_fanout_peer.py RECORDING.mkv PORT MOUNT MTU
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def main():
    if len(sys.argv) != 5:
        sys.stderr.write("usage: rtsp_fanout_peer.py RECORDING.mkv PORT MOUNT MTU\n")
        return 2
    recording, port, mount, mtu = sys.argv[1:]
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_service(port)
    factory = GstRtspServer.RTSPMediaFactory()
    # The recording again and again: each pass is one segment of a running pipeline, so
    # time stamps go on across the seams.
    factory.set_launch(
        f"( filesrc location={recording} ! matroskademux ! h264parse config-interval=-1 "
        f"! rtph264pay name=pay0 pt=96 mtu={mtu} )"
    )
    factory.set_shared(True)
    factory.set_eos_shutdown(False)

    def media_configure(_factory, media):
        pipeline = media.get_element()
        bus = pipeline.get_bus()

        def restart(_bus, message):
            if message.type == Gst.MessageType.SEGMENT_DONE:
                pipeline.seek_simple(Gst.Format.TIME, Gst.SeekFlags.SEGMENT, 0)

        bus.add_signal_watch()
        bus.connect("message", restart)

        def first_seek(_media, _state=None):
            pipeline.seek_simple(Gst.Format.TIME, Gst.SeekFlags.FLUSH | Gst.SeekFlags.SEGMENT, 0)

        media.connect("prepared", first_seek)

    factory.connect("media-configure", media_configure)
    server.get_mount_points().add_factory("/" + mount, factory)
    if server.attach(None) == 0:
        sys.stderr.write("cannot listen on port %s\n" % port)
        return 1
    print("listening", flush=True)
    GLib.MainLoop().run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
