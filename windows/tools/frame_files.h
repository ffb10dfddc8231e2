// Where the tools write received frames: one file per JPEG picture, one stream file for
// the other video codecs (video.h264, video.m4v), audio to `audio_name`.
#pragma once

#include "VexaSDK.h"

#include <cstdio>
#include <fstream>
#include <string>

// Sorts received frames into files by kind, opening and closing the file on each call so that no
// stream stays open between frames. Data is appended unless truncation is asked for, so stream
// files left in the folder by an earlier run grow further.
inline bool append_file(const std::string &path, const void *data, std::size_t size, bool truncate = false)
{
    std::ofstream out(path, std::ios::binary | (truncate ? std::ios::trunc : std::ios::app));
    out.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(out);
}

inline bool append_file(const std::string &path, const SDK_FrameInfo &frame, bool truncate = false)
{
    return append_file(path, frame.pBuf, static_cast<std::size_t>(frame.lLen), truncate);
}

// The caller owns jpegs and keeps it between calls: from 0, the first picture is video-000000.jpg.
// A null audio_name drops audio and still returns true, as does an unlisted codec.
inline bool write_frame(const std::string &dir, const SDK_FrameInfo &frame, int &jpegs,
                        const char *audio_name = "/audio.raw")
{
    if (frame.isVideo == 0)
        return audio_name == nullptr || append_file(dir + audio_name, frame);
    switch (frame.codec) {
    case SDK_CODEC_H264:
        return append_file(dir + "/video.h264", frame);
    case SDK_CODEC_MPEG4:
        return append_file(dir + "/video.m4v", frame);
    case SDK_CODEC_JPEG: {
        char name[32];
        std::snprintf(name, sizeof name, "/video-%06d.jpg", jpegs++);
        return append_file(dir + name, frame, true);
    }
    default:
        return true;
    }
}
