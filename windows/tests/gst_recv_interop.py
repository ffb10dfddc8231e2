#!/usr/bin/env python3
"""vexa-recv against GStreamer's RTSP server (peers/gst_rtsp_server.py): interleaved TCP with
sessions that end after 8 quiet seconds, where the receiver's reports must keep the stream
going for at least 28 seconds of video (three and a half session times); UDP, and RTSP Digest
with the right password, its HA1 and a wrong password.

  gst_recv_interop.py VEXA_RECV [PREFIX...]   (PREFIX: e.g. the Wine runner)
"""
import hashlib
import os
import re
import socket
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
USER, PASSWORD, REALM = "viewer", "s3cret", "Vexa Test"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, user, password):
        self.port = free_port()
        self.process = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(HERE, "peers", "gst_rtsp_server.py"), str(self.port), "--pattern",
             "ball", "--private", "--session-timeout", "8", "--digest", user, password, REALM],
            stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != "listening":
            sys.exit("gst_recv_interop: the GStreamer server did not start")

    def close(self):
        self.process.kill()
        self.process.wait()


def receive(command, port, video_seconds, options, outdir):
    """Runs the receiver until the video it got spans VIDEO_SECONDS by its own time stamps;
    the wall time is only the limit (a loaded machine receives and decodes behind)."""
    limit = 2 * video_seconds + 60
    done = subprocess.run(command + options + ["--video-seconds", str(video_seconds), "--seconds", str(limit),
                                               "127.0.0.1", str(port), "live", outdir],
                          capture_output=True, text=True, timeout=limit + 120)
    return done.returncode, done.stdout


def video_span(output):
    stamps = [int(m) for m in re.findall(r"^frame \d+ video=1 .* ts=(\d+) w=640 h=480$", output, re.M)]
    return ((stamps[-1] - stamps[0]) & 0xFFFFFFFF) / 90000.0 if stamps else 0.0


def main():
    command = sys.argv[2:] + [sys.argv[1]]
    failures = []
    with tempfile.TemporaryDirectory() as outdir:
        plain = Server("-", "-")
        try:
            status, output = receive(command, plain.port, 28, ["--transport", "tcp"], outdir)
            span = video_span(output)
            if status != 0 or "connection lost" in output or span < 28:
                failures.append("tcp: status %d, %.1f s of video\n%s" % (status, span, output[-500:]))
            status, output = receive(command, plain.port, 3, ["--transport", "udp"], outdir)
            if status != 0 or video_span(output) < 3:
                failures.append("udp: status %d\n%s" % (status, output[-500:]))
        finally:
            plain.close()

        secure = Server(USER, PASSWORD)
        ha1 = hashlib.md5(("%s:%s:%s" % (USER, REALM, PASSWORD)).encode()).hexdigest()
        try:
            cases = [("digest", ["--user", USER, "--password", PASSWORD], True),
                     ("digest ha1", ["--user", USER, "--password", ha1, "--ha1"], True),
                     ("wrong password", ["--user", USER, "--password", "wrong"], False),
                     ("digest udp", ["--transport", "udp", "--user", USER, "--password", PASSWORD], True)]
            for name, options, plays in cases:
                status, output = receive(command, secure.port, 1, options, outdir)
                played = status == 0 and video_span(output) >= 1
                refused = status == 1 and "connect failed" in output
                if (plays and not played) or (not plays and not refused):
                    failures.append("%s: status %d\n%s" % (name, status, output[-500:]))
        finally:
            secure.close()
    for failure in failures:
        print(failure)
    if failures:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
