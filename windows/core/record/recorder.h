// Writes one recording file at a time: the container chosen from the file name (AVI for
// ".avi"), a video stream and optionally an audio stream, the received compressed video
// frames unchanged with time stamps re-based to 1/60 s, and the audio frames (G.711 and
// MPEG audio unchanged, L16 byte-swapped, AAC and AMR-NB decoded to PCM). Only the
// recording worker's thread calls it.
#pragma once

#include "VexaSDK.h"
#include "video_clock.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct AVFormatContext;
struct AVOutputFormat;
struct AVStream;

class CRecorder {
public:
    // Decodes one AAC or AMR-NB frame to 8 kHz 16-bit stereo PCM into `pcm`; false on failure.
    using AudioDecoder = std::function<bool(const SDK_FrameInfo &frame, std::vector<std::uint8_t> &pcm)>;

    CRecorder() = default;
    ~CRecorder(); // a file still open is dropped without its trailer: the worker finishes files first
    CRecorder(const CRecorder &) = delete;
    CRecorder &operator=(const CRecorder &) = delete;

    // The container of the next file (from av_guess_format on its name).
    void SetOutputFormat(const AVOutputFormat *format) { format_ = format; }
    void SetAudioDecoder(AudioDecoder decoder) { decoder_ = std::move(decoder); }
    // Each written frame is flushed to the file (on by default; the benchmark measures both).
    void SetFlushEachFrame(bool on) { flushEachFrame_ = on; }

    // 1 when the file is open and its header written, else 0.
    int StartRecord(int videoCodec, int audioCodec, const char *path, int width, int height, int recordAudio);
    // 1 when written or skipped by rule (audio before the first video frame, audio off), 0 on failure.
    int WriteFrame(const SDK_FrameInfo &frame);
    int WriteVideoFrame(const SDK_FrameInfo &frame);
    int WriteAudioFrame(const SDK_FrameInfo &frame);
    void StopRecord();

    bool IsOpen() const { return context_ != nullptr; }
    int VideoTicks() const { return clock_.Ticks(); }
    int VideoTimeMs() const { return clock_.ElapsedMs(); }

private:
    AVStream *AddVideoStream(int codec, int width, int height);
    AVStream *AddAudioStream(int codec);
    // Points `data`/`size` at the bytes to write for an audio frame; false when decoding fails.
    bool ConvertAudio(const SDK_FrameInfo &frame, const std::uint8_t *&data, int &size);
    int WritePacket(const std::uint8_t *data, int size, AVStream *stream, std::int64_t pts, bool key,
                    const char *failure);
    void CloseContext();

    const AVOutputFormat *format_ = nullptr;
    AVFormatContext *context_ = nullptr;
    AVStream *audioStream_ = nullptr;
    AVStream *videoStream_ = nullptr;
    VideoClock clock_;
    int recordAudio_ = 1;
    bool flushEachFrame_ = true;
    int videoStarted_ = 0;
    int audioCodec_ = SDK_CODEC_NO_AUDIO;
    AudioDecoder decoder_;
    std::vector<std::uint8_t> audioBuffer_; // byte-swapped or decoded audio of the current frame
};
