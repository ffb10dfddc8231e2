#!/usr/bin/env python3
"""The SDK's dialogue and frame assembly against GStreamer's RTSP server, live: a libx264
stream made by ffmpeg is served by peers/gst_rtsp_server.py (STAP-A parameter sets, parameters
after sprop-parameter-sets), rtsp-capture plays it over TCP and rtp_frames_check.py checks
the frames of vexa-rtp-frames.

  gst_interop.py RTSP_CAPTURE VEXA_RTP_FRAMES
"""
import os
import socket
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    capture_tool, frames_tool = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="gst-interop-")
    stream = os.path.join(work, "stream.h264")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=640x480:rate=25", "-t", "4",
                    "-pix_fmt", "yuv420p", "-c:v", "libx264", "-g", "25", "-bf", "0", stream], check=True)
    port = free_port()
    server = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "peers", "gst_rtsp_server.py"), str(port),
                               "--file", stream, "--stap-a", "--private"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        line = server.stdout.readline()
        if line.strip() != "listening":
            sys.exit("the GStreamer server did not start: " + line + server.stdout.read())
        reply, packets = os.path.join(work, "gst.reply"), os.path.join(work, "gst.rtp")
        run = subprocess.run([capture_tool, "127.0.0.1", str(port), "live", "3", reply, packets], timeout=60)
        if run.returncode != 0:
            sys.exit("rtsp-capture failed")
    finally:
        server.terminate()
        server.wait()
    check = subprocess.run([sys.executable, os.path.join(HERE, "rtp_frames_check.py"), frames_tool, reply, packets,
                            "--expect", "video=1", "--expect", "audio=11", "--size", "640x480", "--independent",
                            "--pps-decoded-plus-4"])
    sys.exit(check.returncode)


if __name__ == "__main__":
    main()
