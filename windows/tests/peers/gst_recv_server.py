#!/usr/bin/python3
"""A GStreamer RTSP server for the stream receiver's checks: a live test picture
(videotestsrc, openh264enc, 640x480 at 25 fps) as rtsp://127.0.0.1:PORT/live, the same behind
RTSP Digest (USER, PASSWORD, realm REALM) as /secure, and sessions that end after
TIMEOUT seconds without a sign of life from the client. Prints "listening" when ready.

  gst_recv_server.py PORT TIMEOUT USER PASSWORD REALM
"""
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

PIPELINE = ("( videotestsrc is-live=true pattern=ball ! video/x-raw,format=I420,width=640,height=480,framerate=25/1 "
            "! openh264enc gop-size=25 ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1 )")


def factory(role=None):
    f = GstRtspServer.RTSPMediaFactory()
    f.set_launch(PIPELINE)
    f.set_shared(False)
    if role:
        f.add_role_from_structure(Gst.Structure.from_string(
            role + ", media.factory.access=(boolean)true, media.factory.construct=(boolean)true")[0])
    return f


def main():
    port, timeout, user, password, realm = sys.argv[1:6]
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(port)

    def new_session(client, session):
        session.set_timeout(int(timeout))

    server.connect("client-connected", lambda s, client: client.connect("new-session", new_session))

    if user == "-":
        user = ""
    auth = GstRtspServer.RTSPAuth()
    auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
    auth.set_realm(realm)
    token = GstRtspServer.RTSPToken()
    token.set_string("media.factory.role", user)
    auth.add_digest(user, password, token)
    mounts = server.get_mount_points()
    if user:
        server.set_auth(auth)
        mounts.add_factory("/live", factory(user))
    else:
        mounts.add_factory("/live", factory())
    if server.attach(None) == 0:
        sys.exit("cannot listen on port " + port)
    print("listening", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
