#!/usr/bin/env python3
"""Sample frames for the recorder's file tests, and the read-back of what it wrote.

make FFMPEG DIR:  H.264 (an access-unit delimiter before each picture) and MJPEG elementary
                  streams, 320x240 at 25 pictures per second, and 8 kHz audio as A-law and
                  as big-endian 16-bit PCM, all made by ffmpeg.
check FFMPEG DIR: every recording listed in DIR/expect.txt (file, video codec, width,
                  height, audio codec or "-", frames, AVI length in seconds) is read by
                  ffprobe and decoded with ffmpeg -xerror.
"""
import json
import os
import subprocess
import sys


def make(ffmpeg, folder):
    os.makedirs(folder, exist_ok=True)
    pattern = ["-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "4"]
    runs = [
        pattern + ["-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "25", "-bf", "0",
                   "-bsf:v", "h264_metadata=aud=insert", "-f", "h264", "video.h264"],
        pattern + ["-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-q:v", "5", "-f", "mjpeg", "video.mjpeg"],
        ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000", "-t", "4", "-ac", "1",
         "-f", "alaw", "audio.alaw"],
        ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000", "-t", "4", "-ac", "1",
         "-f", "s16be", "audio.s16be"],
    ]
    for args in runs:
        subprocess.run([ffmpeg, "-v", "error", "-y"] + args, cwd=folder, check=True)


def probe(ffmpeg, path):
    ffprobe = os.path.join(os.path.dirname(ffmpeg), "ffprobe")
    out = subprocess.run([ffprobe, "-v", "error", "-of", "json", "-show_streams", "-show_format", path],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def check(ffmpeg, folder):
    failures = []
    with open(os.path.join(folder, "expect.txt")) as listing:
        lines = [line.split() for line in listing if line.strip()]
    if not lines:
        failures.append("no recordings listed")
    for name, vcodec, width, height, acodec, frames, length in lines:
        path = os.path.join(folder, name)
        info = probe(ffmpeg, path)
        streams = info["streams"]
        video = streams[0]
        want_streams = 1 if acodec == "-" else 2
        if len(streams) != want_streams:
            failures.append(f"{name}: {len(streams)} streams, expected {want_streams}")
        if (video["codec_name"], video["width"], video["height"]) != (vcodec, int(width), int(height)):
            failures.append(f"{name}: video {video['codec_name']} {video['width']}x{video['height']}")
        if acodec != "-" and len(streams) > 1 and streams[1]["codec_name"] != acodec:
            failures.append(f"{name}: audio {streams[1]['codec_name']}, expected {acodec}")
        # The pictures were made 25 a second: the file lasts as long, within one key-frame period.
        duration = float(info["format"]["duration"])
        wall = int(frames) / 25
        if abs(duration - wall) > 1.0:
            failures.append(f"{name}: lasts {duration} s, its frames {wall} s")
        if int(duration) != int(length):
            failures.append(f"{name}: AVI length {length} s, ffprobe {duration} s")
        decoded = subprocess.run([ffmpeg, "-v", "error", "-xerror", "-i", path, "-f", "null", "-"],
                                 capture_output=True, text=True)
        if decoded.returncode != 0 or decoded.stderr.strip():
            failures.append(f"{name}: does not decode cleanly: {decoded.stderr.strip()[:300]}")
        print(f"{name}: {len(streams)} streams, {duration} s, length {length} s")
    for failure in failures:
        print("FAIL " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    action, ffmpeg_path, directory = sys.argv[1:4]
    if action == "make":
        make(ffmpeg_path, directory)
        sys.exit(0)
    sys.exit(check(ffmpeg_path, directory))
