#!/usr/bin/python3
# The fan-out benchmark's side-by-side peer: gst-rtsp-server serving a recording of the
# camera's own H.264 profile, passed through (parsed, never decoded), one shared media for
# all viewers. The recording is read into memory once and its access units are fed to the
# media again and again at the recording's frame rate, stamped as they go out like a live
# source's, so that the stream runs for as long as the benchmark needs it (a file source
# would end with the recording, and seeking a shared media back to its start in a loop
# does not hold up across gst-rtsp-server's own handling of the pipeline's bus). Prints
# "listening" once it serves.
#
# Usage: rtsp_fanout_peer.py RECORDING.mkv PORT MOUNT MTU
import sys
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstApp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstApp, GstRtspServer  # noqa: E402,F401

AU_CAPS = "video/x-h264,stream-format=byte-stream,alignment=au"


def read_access_units(recording):
    """The recording's access units (bytes, key) in order, and its frame rate."""
    pipeline = Gst.parse_launch(
        f"filesrc location={recording} ! matroskademux ! h264parse config-interval=-1 "
        f"! {AU_CAPS} ! appsink name=out sync=false"
    )
    sink = pipeline.get_by_name("out")
    pipeline.set_state(Gst.State.PLAYING)
    units, rate = [], (30, 1)
    while True:
        sample = sink.emit("pull-sample")
        if sample is None:
            break
        caps = sample.get_caps().get_structure(0)
        ok, num, den = caps.get_fraction("framerate")
        if ok and num > 0 and den > 0:
            rate = (num, den)
        buffer = sample.get_buffer()
        ok, info = buffer.map(Gst.MapFlags.READ)
        if ok:
            units.append((bytes(info.data), not buffer.has_flags(Gst.BufferFlags.DELTA_UNIT)))
            buffer.unmap(info)
    pipeline.set_state(Gst.State.NULL)
    # Start on a key frame, so that every pass of the loop begins decodable.
    while units and not units[0][1]:
        units.pop(0)
    return units, rate


class Feeder:
    """Pushes the access units into one media's appsrc at the frame rate, in a loop."""

    def __init__(self, appsrc, units, rate):
        self.appsrc, self.units = appsrc, units
        self.period = rate[1] / rate[0]
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        due = time.monotonic()
        k = 0
        while not self.stop.is_set():
            data, key = self.units[k % len(self.units)]
            buffer = Gst.Buffer.new_wrapped(data)
            if not key:
                buffer.set_flags(Gst.BufferFlags.DELTA_UNIT)
            buffer.duration = int(self.period * Gst.SECOND)
            # A flushing or stopped media refuses the buffer: the feeder keeps its pace
            # and ends when the media is unprepared.
            self.appsrc.emit("push-buffer", buffer)
            k += 1
            due += self.period
            delay = due - time.monotonic()
            if delay > 0:
                self.stop.wait(delay)
            else:
                due = time.monotonic()  # behind: no burst to catch up


def main():
    if len(sys.argv) != 5:
        sys.stderr.write("usage: rtsp_fanout_peer.py RECORDING.mkv PORT MOUNT MTU\n")
        return 2
    recording, port, mount, mtu = sys.argv[1:]
    Gst.init(None)
    units, rate = read_access_units(recording)
    if not units:
        sys.stderr.write("no key frame in %s\n" % recording)
        return 1
    server = GstRtspServer.RTSPServer()
    server.set_service(port)
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(
        f"( appsrc name=feed is-live=true do-timestamp=true format=time "
        f"caps={AU_CAPS},framerate={rate[0]}/{rate[1]} "
        f"! h264parse config-interval=-1 ! rtph264pay name=pay0 pt=96 mtu={mtu} )"
    )
    factory.set_shared(True)
    factory.set_eos_shutdown(False)

    def media_configure(_factory, media):
        feeder = Feeder(media.get_element().get_by_name("feed"), units, rate)
        media.connect("unprepared", lambda _media: feeder.stop.set())
        feeder.thread.start()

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
