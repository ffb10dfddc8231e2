#!/usr/bin/env python3
"""Checks a recording of the SDK with real readers.

  record_check.py avi FILE --codec C --size WxH --streams N [--audio C] [--received OUT]
                  [--wall S] --len N
      ffprobe: the video codec and size, the number of streams (and the audio codec);
      ffmpeg -xerror decodes every frame; with --received, the file's video packets are
      frames the library received (OUT holds vexa-record's "video-frame ts=T key=K len=L"
      lines), in order, each at the time its RTP time stamp gives, none repeated and none
      lost but runs that end just before a key frame (what the record queue drops when the
      worker is behind), and the duration runs from the first to the last of them;
      the file's start and end times as reported (S seconds apart) cover its duration; the
      length the SDK read back (Windows' AVIFile) is ffprobe's whole seconds.
  record_check.py wav FILE --hz F
      an 8 kHz 16-bit mono WAV of at least 1 s whose tone is F Hz within 2 %.
"""
import argparse
import json
import math
import re
import struct
import subprocess
import sys
import wave


def ffprobe(path, *args):
    result = subprocess.run(["ffprobe", "-v", "error", "-of", "json", *args, path], capture_output=True, text=True,
                            timeout=120)
    if result.returncode != 0:
        sys.exit("ffprobe cannot read %s: %s" % (path, result.stderr))
    return json.loads(result.stdout)


def check_avi(options):
    failures = []
    info = ffprobe(options.file, "-show_streams", "-show_format")
    streams = info["streams"]
    video = [s for s in streams if s["codec_type"] == "video"]
    audio = [s for s in streams if s["codec_type"] == "audio"]
    if len(streams) != options.streams:
        failures.append("%d streams, expected %d" % (len(streams), options.streams))
    if not video or video[0]["codec_name"] != options.codec:
        failures.append("video codec %s, expected %s" % (video[0]["codec_name"] if video else None, options.codec))
    elif "%dx%d" % (video[0]["width"], video[0]["height"]) != options.size:
        failures.append("size %dx%d, expected %s" % (video[0]["width"], video[0]["height"], options.size))
    if options.audio and (not audio or audio[0]["codec_name"] != options.audio):
        failures.append("audio %s, expected %s" % (audio[0]["codec_name"] if audio else None, options.audio))
    decode = subprocess.run(["ffmpeg", "-v", "error", "-xerror", "-i", options.file, "-f", "null", "-"],
                            capture_output=True, text=True, timeout=300)
    if decode.returncode != 0:
        failures.append("ffmpeg -xerror fails: " + decode.stderr[-500:])
    duration = float(info["format"]["duration"])
    packets = ffprobe(options.file, "-select_streams", "v:0",
                      "-show_entries", "packet=pts_time,dts_time,size,flags")["packets"]

    def when(packet):  # AVI gives H.264 packets decode times only
        for key in ("pts_time", "dts_time"):
            if packet.get(key) not in (None, "N/A"):
                return float(packet[key])
        return None

    written = [(when(p), "K" in p.get("flags", ""), int(p["size"])) for p in packets if when(p) is not None]
    if not written:
        failures.append("no video frames")
    dropped = 0
    if options.received is not None and written:
        mismatches, dropped = check_against_received(written, duration, received_frames(options.received))
        failures += mismatches
    # The reported start and end: the start is dated back by the video still queued, the
    # end is when the recording worker finished the file, so a worker behind the stream
    # only widens them.
    if options.wall is not None and options.wall < duration - TICK:
        failures.append("the reported start and end are %.3f s apart, the file holds %.3f s" % (options.wall, duration))
    if options.len != math.floor(duration):
        failures.append("length read back %d s, ffprobe %.3f s" % (options.len, duration))
    print("%s: %s %s, %d streams, %.3f s (wall %s s, %d frames, %d key frames%s), read back %d s" %
          (options.file, video[0]["codec_name"] if video else "-", options.size, len(streams), duration,
           "-" if options.wall is None else "%.3f" % options.wall, len(written),
           sum(1 for _, key, _ in written if key),
           ", %d received frames dropped up to key frames" % dropped if dropped else "", options.len))
    return failures


TICK = 1 / 60.0  # the recordings' time base


def received_frames(path):
    """The video frames the library received, in order: (RTP time stamp, key, bytes)."""
    with open(path, errors="replace") as f:
        return [(int(m.group(1)), m.group(2) == "1", int(m.group(3)))
                for m in re.finditer(r"^video-frame ts=(\d+) key=(\d) len=(\d+)$", f.read(), re.M)]


def check_against_received(written, duration, received):
    """The written packets (time, key, size) must be received frames in order from some
    received[i]: the same byte counts and key flags, each at its 90 kHz time stamp's offset
    from the first (to a tick of the file's 1/60 s clock), so a repeated or mistimed frame
    fails. Received frames may be missing only where the file goes on at a key frame: a
    record queue whose worker is behind drops its oldest frames up to a key frame, or
    refuses a new key frame and the frames up to the next one, so the file never lacks a
    frame that a later one depends on. The file lasts from its first frame to one tick past its
    last. Returns (failures, the received frames so dropped)."""
    def offset(first, stamp):
        return ((stamp - first) & 0xFFFFFFFF) / 90000.0

    def same(k, r, start):
        at, key, size = written[k]
        stamp, got_key, got_size = received[r]
        return (got_key, got_size) == (key, size) and \
            abs(at - written[0][0] - offset(received[start][0], stamp)) <= TICK + 1e-6

    def matching(start):
        """(written packets matched, the received index of the last one, frames dropped)."""
        r, dropped, last = start, 0, start
        for k in range(len(written)):
            if r < len(received) and same(k, r, start):
                last, r = r, r + 1
                continue
            if not written[k][1] or k == 0:
                return k, last, dropped
            resume = next((n for n in range(r, len(received)) if same(k, n, start)), None)
            if resume is None:
                return k, last, dropped
            dropped += resume - r
            last, r = resume, resume + 1
        return len(written), last, dropped

    if not received:
        return ["no received video frames listed"], 0
    best, best_start, best_last, best_dropped = -1, 0, 0, 0
    for start in range(len(received)):
        got, last, dropped = matching(start)
        if got > best:
            best, best_start, best_last, best_dropped = got, start, last, dropped
        if got == len(written):
            break
    if best < len(written):
        at = best_last + 1 if best > 0 else best_start
        if at < len(received):
            stamp, key, size = received[at]
            next_one = "%.3f s, %d bytes, key %d" % (offset(received[best_start][0], stamp), size, key)
        else:
            next_one = "none"
        at_time, key, size = written[best]
        return ["the file's frames are not the received ones in order: packet %d of %d (%.3f s, %d bytes, key %d) "
                "where the received frames go on with frame %d of %d (%s)" %
                (best, len(written), at_time - written[0][0], size, key, at, len(received), next_one)], best_dropped
    span = offset(received[best_start][0], received[best_last][0])
    if abs(duration - (span + TICK)) > TICK + 1e-6:
        return ["duration %.3f s, the frames written span %.3f s" % (duration, span)], best_dropped
    return [], best_dropped


def check_wav(options):
    with wave.open(options.file) as w:
        if (w.getframerate(), w.getsampwidth(), w.getnchannels()) != (8000, 2, 1):
            return ["not 8 kHz 16-bit mono: %r" % ((w.getframerate(), w.getsampwidth(), w.getnchannels()),)]
        count = w.getnframes()
        samples = struct.unpack("<%dh" % count, w.readframes(count))
    if count < 8000:
        return ["only %d samples" % count]
    # Rising zero crossings, placed between samples, over the whole file.
    crossings = [i + (-samples[i]) / (samples[i + 1] - samples[i])
                 for i in range(count - 1) if samples[i] < 0 <= samples[i + 1]]
    if len(crossings) < 2:
        return ["no tone"]
    hz = (len(crossings) - 1) / ((crossings[-1] - crossings[0]) / 8000.0)
    distortion = sine_residual(samples, hz)
    print("%s: %d samples, %.1f Hz, %.3f of it not the sine" % (options.file, count, hz, distortion))
    if abs(hz - options.hz) > 0.02 * options.hz:
        return ["tone %.1f Hz, expected %.1f Hz" % (hz, options.hz)]
    # G.711 of a sine leaves ~1 % of it; bytes decoded with the wrong codec keep the zero
    # crossings but leave 30 % or more.
    if distortion > 0.1:
        return ["the tone is distorted (%.3f of it is not the sine): a codec mismatch?" % distortion]
    return []


def sine_residual(samples, hz):
    """RMS of what a least-squares sine of HZ (with offset) leaves, over the signal's RMS."""
    step = 2 * math.pi * hz / 8000.0
    n = len(samples)
    offset = sum(samples) / n
    a = 2.0 / n * sum((v - offset) * math.sin(step * i) for i, v in enumerate(samples))
    b = 2.0 / n * sum((v - offset) * math.cos(step * i) for i, v in enumerate(samples))
    residual = sum((v - offset - a * math.sin(step * i) - b * math.cos(step * i)) ** 2 for i, v in enumerate(samples))
    power = sum((v - offset) ** 2 for v in samples)
    return math.sqrt(residual / power) if power > 0 else 1.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kind", choices=["avi", "wav"])
    parser.add_argument("file")
    parser.add_argument("--codec")
    parser.add_argument("--size")
    parser.add_argument("--streams", type=int)
    parser.add_argument("--audio")
    parser.add_argument("--received")
    parser.add_argument("--wall", type=float)
    parser.add_argument("--len", type=int)
    parser.add_argument("--hz", type=float)
    options = parser.parse_args()
    failures = check_avi(options) if options.kind == "avi" else check_wav(options)
    for failure in failures:
        print("FAIL: " + failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
