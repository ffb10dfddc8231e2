#!/usr/bin/env python3
"""Encodes the decoder test's picture with the ffmpeg program, for a library built with
decoders only: luma the ramp x + y, grey chroma, one key frame (every frame a key frame, as the test's
own encoding asks).

  ramp_picture.py FFMPEG ENCODER WIDTHxHEIGHT OUT
"""
import subprocess
import sys


def main():
    ffmpeg, encoder, size, out = sys.argv[1:5]
    width, height = (int(v) for v in size.split("x"))
    luma = bytes((x + y) & 0xFF for y in range(height) for x in range(width))
    frame = luma + bytes([128]) * (width * height // 2)
    # Full-range input for JPEG, so that no range conversion changes the ramp.
    pixel_format, muxer = ("yuvj420p", "mjpeg") if encoder == "mjpeg" else ("yuv420p", "h264")
    subprocess.run([ffmpeg, "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", pixel_format, "-s", size,
                    "-i", "-", "-frames:v", "1", "-g", "1", "-c:v", encoder, "-f", muxer, out], input=frame, check=True)


if __name__ == "__main__":
    main()
