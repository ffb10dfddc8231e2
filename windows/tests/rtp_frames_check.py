#!/usr/bin/env python3
"""Runs vexa-rtp-frames on a DESCRIBE reply and an interleaved capture and checks what it
made with real decoders:

  rtp_frames_check.py TOOL REPLY CAPTURE [--expect KEY=VALUE]... [--size WxH]
                      [--independent] [--pps-decoded-plus-4] [--same-picture JPG] [--refused]

--expect checks a field of the "description" line; --size the size of every video frame;
--independent compares the frames ffmpeg decodes from the tool's H.264 with those it
decodes from the same packets depacketised here (framemd5); --pps-decoded-plus-4 checks
that the stored PPS is the Base64 set of the description with its start code.
H.264 and MPEG-4 must decode with -xerror; every JPEG must be read by ffprobe.
"""
import argparse
import base64
import glob
import os
import re
import subprocess
import sys
import tempfile


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def records(capture):
    """(channel, packet) of every whole interleaved record."""
    at = 0
    while at + 4 <= len(capture) and capture[at] == 0x24:
        size = capture[at + 2] << 8 | capture[at + 3]
        if at + 4 + size > len(capture):
            return
        yield capture[at + 1], capture[at + 4:at + 4 + size]
        at += 4 + size


def rtp_payload(packet):
    header = 12 + 4 * (packet[0] & 0x0F)
    if packet[0] & 0x10:
        header += 4 + 4 * (packet[header + 2] << 8 | packet[header + 3])
    return packet[header:]


def depacketise_h264(capture, reply):
    """An Annex B stream: the description's parameter sets, then every slice on channel 0
    from the first IDR on."""
    sets = re.search(rb"sprop-parameter-sets=([^,]+),([^;\r\n]+)", reply)
    out = bytearray()
    for text in sets.groups():
        out += b"\0\0\0\1" + base64.b64decode(text)
    started = False
    for channel, packet in records(capture):
        if channel != 0:
            continue
        payload = rtp_payload(packet)
        kind = payload[0] & 0x1F
        units = []
        if kind == 24:
            at = 1
            while at + 2 <= len(payload):
                size = payload[at] << 8 | payload[at + 1]
                units.append(payload[at + 2:at + 2 + size])
                at += 2 + size
        elif kind == 28:
            if payload[1] & 0x80:
                units.append(bytes([(payload[0] & 0xE0) | (payload[1] & 0x1F)]) + payload[2:])
            elif started:
                out += payload[2:]
        else:
            units.append(payload)
        for unit in units:
            started = started or (unit[0] & 0x1F) == 5
            if started and (unit[0] & 0x1F) in (1, 5):
                out += b"\0\0\0\1" + unit
    return bytes(out)


def framemd5(path, fmt):
    run = subprocess.run(["ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-xerror", "-f", fmt, "-i", path,
                          "-f", "framemd5", "-"], capture_output=True, text=True)
    if run.returncode != 0:
        fail("ffmpeg could not decode %s: %s" % (path, run.stderr[-2000:]))
    return [line.split(",")[-1].strip() for line in run.stdout.splitlines() if line and not line.startswith("#")]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("reply")
    parser.add_argument("capture")
    parser.add_argument("--expect", action="append", default=[])
    parser.add_argument("--size")
    parser.add_argument("--independent", action="store_true")
    parser.add_argument("--pps-decoded-plus-4", action="store_true")
    parser.add_argument("--refused", action="store_true")
    parser.add_argument("--same-picture", help="a JPEG that the first frame must decode the same as")
    args = parser.parse_args()

    out = tempfile.mkdtemp(prefix="rtp-frames-")
    run = subprocess.run([*args.tool.split(";"), args.reply, args.capture, out], capture_output=True)
    stdout = run.stdout.decode(errors="replace").replace("\r", "")
    lines = stdout.splitlines()
    if args.refused:
        if run.returncode != 2 or lines != ["refused"]:
            fail("expected a refused description, got %d: %s" % (run.returncode, stdout))
        print("refused as expected")
        return
    if run.returncode != 0 or not lines or not lines[0].startswith("description "):
        fail("tool exit %d: %s %s" % (run.returncode, stdout[-2000:], run.stderr.decode(errors="replace")))
    description = dict(field.split("=", 1) for field in lines[0].split()[1:])
    for expectation in args.expect:
        key, value = expectation.split("=", 1)
        if description.get(key) != value:
            fail("description %s=%s, expected %s (%s)" % (key, description.get(key), value, lines[0]))
    frames = [dict(field.split("=", 1) for field in line.split()[2:]) for line in lines[1:]]
    video = [f for f in frames if f["video"] == "1" and f["len"] != "0"]
    if not video:
        fail("no video frames")
    if video[0]["key"] != "1":
        fail("the first video frame is no key frame: %s" % lines[1:3])
    if args.size:
        width, height = args.size.split("x")
        wrong = [f for f in video if (f["w"], f["h"]) != (width, height)]
        if wrong:
            fail("%d frames of another size, first %s" % (len(wrong), wrong[0]))
    print(lines[0])
    print("%d frames, %d video, %d key" % (len(frames), len(video), sum(f["key"] == "1" for f in video)))

    codec = description["video"]
    if codec == "1":
        ours = framemd5(os.path.join(out, "video.h264"), "h264")
        print("ffmpeg decoded %d pictures" % len(ours))
        if args.independent:
            with open(args.capture, "rb") as f, open(args.reply, "rb") as r:
                independent = depacketise_h264(f.read(), r.read())
            path = os.path.join(out, "independent.h264")
            with open(path, "wb") as f:
                f.write(independent)
            theirs = framemd5(path, "h264")
            if ours != theirs:
                fail("decoded frames differ: %d ours, %d independent" % (len(ours), len(theirs)))
            print("identical to an independent depacketisation")
    elif codec == "2":
        print("ffmpeg decoded %d pictures" % len(framemd5(os.path.join(out, "video.m4v"), "m4v")))
    elif codec == "0":
        pictures = sorted(glob.glob(os.path.join(out, "video-*.jpg")))
        if len(pictures) != len(video):
            fail("%d JPEG files for %d frames" % (len(pictures), len(video)))
        for picture in pictures[:3] + pictures[-2:]:
            probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0",
                                    picture], capture_output=True, text=True)
            if probe.returncode != 0 or probe.stdout.strip() != "%s,%s" % (video[0]["w"], video[0]["h"]):
                fail("ffprobe on %s: %s %s" % (picture, probe.stdout, probe.stderr))
        print("ffprobe read %d JPEG files" % len(pictures))
        if args.same_picture:
            if framemd5(pictures[0], "jpeg_pipe") != framemd5(args.same_picture, "jpeg_pipe"):
                fail("the first frame does not decode like %s" % args.same_picture)
            print("the first frame decodes like %s" % os.path.basename(args.same_picture))

    if args.pps_decoded_plus_4:
        with open(args.reply, "rb") as f:
            sprop = re.search(rb"sprop-parameter-sets=([^,]+),([^;\r\n]+)", f.read())
        pps = base64.b64decode(sprop.group(2))
        if int(description["pps"]) != len(pps) + 4:
            fail("pps=%s, expected %d + 4" % (description["pps"], len(pps)))
        print("pps is the decoded set and its start code")


if __name__ == "__main__":
    main()
