#!/usr/bin/python3
"""GStreamer's RTSP server as a peer of the Windows programs' checks: serves
rtsp://127.0.0.1:PORT/live and prints "listening" when ready.

  gst_rtsp_server.py PORT [--file FILE] [--pattern NAME] [--size WxH] [--tone mulaw|alaw] [--stap-a]
                     [--private] [--session-timeout SECONDS] [--digest USER PASSWORD REALM]

The picture is the H.264 elementary stream FILE, or else a live test picture (videotestsrc
pattern NAME, smpte by default; 640x480 or WxH at 25 fps, openh264 with a key frame every second).
--tone adds a 1 kHz tone as G.711 (mu-law or A-law, 8 kHz). --stap-a sends the parameter
sets together with each key frame (STAP-A); --private gives every client a pipeline of its
own (a file then starts from its beginning for each). --session-timeout ends sessions that
many seconds after the client's last sign of life; --digest puts the stream behind RTSP
Digest for USER ("-": none) in REALM.
"""
import argparse
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

TONES = {"mulaw": "mulawenc ! rtppcmupay", "alaw": "alawenc ! rtppcmapay"}


def pipeline(options):
    if options.file:
        video = "filesrc location=%s ! h264parse" % options.file
    else:
        width, height = options.size.split("x")
        video = ("videotestsrc is-live=true pattern=%s ! video/x-raw,format=I420,width=%s,height=%s,framerate=25/1 "
                 "! openh264enc gop-size=25 ! h264parse" % (options.pattern, width, height))
    video += " ! rtph264pay name=pay0 pt=96 config-interval=-1"
    if options.stap_a:
        video += " aggregate-mode=zero-latency"
    audio = ""
    if options.tone:
        audio = (" audiotestsrc is-live=true freq=1000 volume=0.5 ! audio/x-raw,rate=8000,channels=1 ! %s name=pay1"
                 % TONES[options.tone])
    return "( %s%s )" % (video, audio)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port")
    parser.add_argument("--file")
    parser.add_argument("--pattern", default="smpte")
    parser.add_argument("--size", default="640x480")
    parser.add_argument("--tone", choices=sorted(TONES))
    parser.add_argument("--stap-a", action="store_true")
    parser.add_argument("--private", action="store_true")
    parser.add_argument("--session-timeout", type=int)
    parser.add_argument("--digest", nargs=3, metavar=("USER", "PASSWORD", "REALM"))
    options = parser.parse_args()

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(options.port)
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(pipeline(options))
    factory.set_shared(not options.private)
    if options.session_timeout is not None:
        def new_session(client, session):
            session.set_timeout(options.session_timeout)
        server.connect("client-connected", lambda s, client: client.connect("new-session", new_session))
    if options.digest and options.digest[0] != "-":
        user, password, realm = options.digest
        auth = GstRtspServer.RTSPAuth()
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
        auth.set_realm(realm)
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", user)
        auth.add_digest(user, password, token)
        server.set_auth(auth)
        factory.add_role_from_structure(Gst.Structure.from_string(
            user + ", media.factory.access=(boolean)true, media.factory.construct=(boolean)true")[0])
    server.get_mount_points().add_factory("/live", factory)
    if server.attach(None) == 0:
        sys.exit("cannot listen on port " + options.port)
    print("listening", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
