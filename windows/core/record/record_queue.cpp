/*
 * Puts a CBufferQueue between the side that pushes frames and the recording side that takes them
 * out as copies. Codecs announced by the stream are kept in atomics, while TakeFrame notes the
 * codec and picture size of what it hands over. StreamFormat combines both, so its fallback codecs
 * and its size are filled in only once frames have been taken.
 */
#include "record_queue.h"

#include <algorithm>

RecordBufferQueue::RecordBufferQueue()
{
    queue_.depth = 2;
    queue_.rebuild = 1;
}

RecordBufferQueue::~RecordBufferQueue() { CBufferQueue::FreeDestBuffer(&taken_); }

void RecordBufferQueue::SetStreamCodecs(int video, int audio)
{
    queue_.streamVideoCodec = video;
    queue_.streamAudioCodec = audio;
    streamVideo_.store(video);
    streamAudio_.store(audio);
}

bool RecordBufferQueue::TakeFrame(SDK_FrameInfo &frame, std::vector<std::uint8_t> &buffer)
{
    if (queue_.CheckDestBuffer(&taken_) == 0)
        return false;
    // taken_ is reused by the next call, so the caller gets its own copy; a negative length counts
    // as empty.
    buffer.assign(taken_.pBuf, taken_.pBuf + (taken_.lLen > 0 ? taken_.lLen : 0));
    frame = taken_;
    frame.pBuf = buffer.data();
    if (frame.isVideo) {
        lastVideo_ = frame.codec;
        width_ = frame.video.width;
        height_ = frame.video.height;
    } else {
        lastAudio_ = frame.codec;
    }
    return true;
}

RecordFrameQueue::Format RecordBufferQueue::StreamFormat()
{
    Format format;
    int video = streamVideo_.load();
    int audio = streamAudio_.load();
    format.videoCodec = video != SDK_CODEC_NO_VIDEO ? video : lastVideo_;
    format.audioCodec = audio != SDK_CODEC_NO_AUDIO ? audio : lastAudio_;
    format.width = width_;
    format.height = height_;
    return format;
}

std::uint32_t RecordBufferQueue::BufferedSpanMs()
{
    int span = queue_.BufferedSpan();
    return span > 0 ? static_cast<std::uint32_t>(span) : 0;
}

void RecordBufferQueue::Clear()
{
    queue_.needKeyFrame = 1;
    queue_.Clear(true);
    queue_.needKeyFrame = 1;
    queue_.Clear(false);
    queue_.needKeyFrame = 1;
}

void RecordBufferQueue::SetPreEventSeconds(int preSeconds)
{
    // A value of 5 gives depth 7, 100 gives 62, and a negative one gives 2.
    queue_.depth = preSeconds < 0 ? 2 : std::min(preSeconds, 60) + 2; // the worker keeps at most 60 s too
    queue_.rebuild = 1;
}
