#!/usr/bin/python3
"""Checks what vexa-recv left in OUTDIR: its printed lines (OUTDIR/output.txt), the
received video read by ffmpeg with -xerror at the expected size and lasting long enough,
and, with --decoded, every picture the SDK decoded compared with ffmpeg's own decode of the
same video (PSNR per frame).

  recv_check.py OUTDIR --size WxH [--min-seconds S] [--decoded] [--min-psnr DB]
"""
import argparse
import glob
import os
import re
import subprocess
import sys


def fail(message):
    sys.exit("recv_check: " + message)


def run(args):
    done = subprocess.run(args, capture_output=True, text=True)
    if done.returncode != 0:
        fail("%s failed: %s" % (" ".join(args), done.stderr[-2000:]))
    return done.stdout + done.stderr


def video_input(outdir):
    h264 = os.path.join(outdir, "video.h264")
    if os.path.exists(h264):
        return ["-f", "h264", "-i", h264]
    m4v = os.path.join(outdir, "video.m4v")
    if os.path.exists(m4v):
        return ["-f", "m4v", "-i", m4v]
    if glob.glob(os.path.join(outdir, "video-*.jpg")):
        return ["-f", "image2", "-c:v", "mjpeg", "-i", os.path.join(outdir, "video-%06d.jpg")]
    fail("no video written in " + outdir)


def frame_size(path):
    return os.path.getsize(path)


def psnr_per_frame(outdir, size, reference):
    stats = os.path.join(outdir, "psnr.log")
    run(["ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "bgra", "-s", size, "-i",
         os.path.join(outdir, "decoded-%s.bgra" % size), "-f", "rawvideo", "-pix_fmt", "bgra", "-s", size,
         "-i", reference, "-lavfi", "[0][1]psnr=stats_file=%s" % stats, "-f", "null", "-"])
    values = []
    with open(stats) as f:
        for line in f:
            m = re.search(r"psnr_avg:(\S+)", line)
            if m:
                values.append(float("inf") if m.group(1) == "inf" else float(m.group(1)))
    return values


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("outdir")
    parser.add_argument("--size", required=True)
    parser.add_argument("--min-seconds", type=float, default=3.0)
    parser.add_argument("--decoded", action="store_true")
    parser.add_argument("--min-psnr", type=float, default=45.0)
    args = parser.parse_args()
    width, height = (int(v) for v in args.size.split("x"))

    with open(os.path.join(args.outdir, "output.txt")) as f:
        output = f.read()
    if not re.search(r"^connected video=\d+ audio=\d+$", output, re.M):
        fail("no connected line:\n" + output[-2000:])
    summary = re.search(r"^summary video=(\d+) audio=(\d+) decoded=(\d+)$", output, re.M)
    if not summary:
        fail("no summary line:\n" + output[-2000:])
    stamps = [int(m.group(1)) for m in re.finditer(r"^frame \d+ video=1 .* ts=(\d+) w=%d h=%d$" % (width, height),
                                                   output, re.M)]
    if len(stamps) != int(summary.group(1)):
        fail("%d video frames of %s, summary says %s" % (len(stamps), args.size, summary.group(1)))
    span = ((stamps[-1] - stamps[0]) & 0xFFFFFFFF) / 90000.0 if stamps else 0
    if span < args.min_seconds:
        fail("video frames span %.2f s, want %.1f s" % (span, args.min_seconds))

    source = video_input(args.outdir)
    probe = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
                 "-of", "csv=p=0"] + source[-1:] if source[1] != "image2" else
                ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
                 "-of", "csv=p=0", "-f", "image2", source[-1]])
    if probe.strip().splitlines()[0] != "%d,%d" % (width, height):
        fail("ffprobe reads %s, want %s" % (probe.strip(), args.size))
    reference = os.path.join(args.outdir, "reference.bgra")
    run(["ffmpeg", "-v", "error", "-xerror", "-y"] + source + ["-pix_fmt", "bgra", "-f", "rawvideo", reference])
    frames = frame_size(reference) // (width * height * 4)
    if frames != len(stamps):
        fail("ffmpeg decodes %d frames, %d were received" % (frames, len(stamps)))
    print("video: %d frames over %.2f s, decoded by ffmpeg" % (frames, span))

    if args.decoded:
        decoded = int(summary.group(3))
        if decoded != frames:
            fail("the SDK decoded %d pictures of %d frames" % (decoded, frames))
        values = psnr_per_frame(args.outdir, args.size, reference)
        if len(values) != frames:
            fail("compared %d pictures of %d" % (len(values), frames))
        worst = min(values)
        if worst < args.min_psnr:
            fail("picture %d differs from ffmpeg's: %.1f dB" % (values.index(worst), worst))
        print("decoded: %d pictures, lowest PSNR %s dB" % (decoded, worst))
    print("ok")


if __name__ == "__main__":
    main()
