/*
 * Writes recordings through libavformat. StartRecord builds the context, its streams and the
 * header; WriteFrame then sends each frame down the video or the audio path, and both end in
 * WritePacket; StopRecord adds the trailer and closes. The output format must be set before
 * StartRecord. Between calls a non-null context_ means that the header has been written, because
 * each failure on the way closes the context again.
 */
#include "recorder.h"

#include "record_codec.h"
#include "sdk_log.h"
#include "utf8_path.h"

extern "C" {
#include <libavformat/avformat.h>
}

CRecorder::~CRecorder() { CloseContext(); }

AVStream *CRecorder::AddVideoStream(int codec, int width, int height)
{
    AVStream *stream = avformat_new_stream(context_, nullptr);
    if (stream == nullptr)
        return nullptr;
    stream->id = 0;
    // The unit VideoClock counts in, so its pts go into the packets without rescaling.
    stream->time_base = AVRational{1, VideoClock::kTicksPerSecond};
    AVCodecParameters *par = stream->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = MapRecordCodec(codec);
    par->width = width;
    par->height = height;
    par->video_delay = 0; // no B-frames
    return stream;
}

AVStream *CRecorder::AddAudioStream(int codec)
{
    AVStream *stream = avformat_new_stream(context_, nullptr);
    if (stream == nullptr)
        return nullptr;
    stream->id = 1;
    RecordAudioFormat format = RecordAudioFormatFor(codec);
    AVCodecParameters *par = stream->codecpar;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = MapRecordCodec(codec);
    // One rate is declared for all codecs; the audio decoder has to deliver 8 kHz PCM to match it.
    par->sample_rate = 8000;
    av_channel_layout_default(&par->ch_layout, format.channels);
    par->format = format.sampleFormat;
    par->bit_rate = format.bitRate;
    par->block_align = format.blockAlign;
    return stream;
}

int CRecorder::StartRecord(int videoCodec, int audioCodec, const char *path, int width, int height, int recordAudio)
{
    // A file still open is closed here without its trailer, so StopRecord has to come first to
    // finish it.
    CloseContext();
    if (format_ == nullptr)
        return 0;
    context_ = avformat_alloc_context();
    if (context_ == nullptr)
        return 0;
    context_->oformat = format_;
    bool streamsMade = true;
    if (videoCodec != SDK_CODEC_NO_VIDEO) {
        videoStream_ = AddVideoStream(videoCodec, width, height);
        streamsMade = videoStream_ != nullptr;
    }
    audioCodec_ = SDK_CODEC_NO_AUDIO;
    if (streamsMade && audioCodec != SDK_CODEC_NO_AUDIO && recordAudio != 0) {
        audioCodec_ = audioCodec;
        audioStream_ = AddAudioStream(audioCodec);
        streamsMade = audioStream_ != nullptr;
    }
    if (!streamsMade) {
        CloseContext();
        return 0;
    }
    // Formats flagged AVFMT_NOFILE do their own input and output, so pb is opened, flushed and
    // closed only for the others.
    if (!(format_->flags & AVFMT_NOFILE)) {
        std::string utf8 = record_utf8_path(path);
        if (utf8.empty() || avio_open2(&context_->pb, utf8.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr) < 0) {
            sdk_log(2, "CRecorder::StartRecord: avio_open Fail");
            CloseContext();
            return 0;
        }
    }
    // A header that cannot be written leaves nothing to write frames into.
    if (avformat_write_header(context_, nullptr) < 0) {
        sdk_log(2, "CRecorder::StartRecord: avformat_write_header Fail");
        CloseContext();
        return 0;
    }
    recordAudio_ = recordAudio;
    // Each file holds its audio back until its own first video frame, and its clock starts anew.
    videoStarted_ = 0;
    clock_.Reset();
    sdk_log(1, "CRecorder::StartRecord: %s", path);
    return 1;
}

int CRecorder::WriteFrame(const SDK_FrameInfo &frame)
{
    if (context_ == nullptr)
        return 0;
    if (frame.isVideo) {
        videoStarted_ = 1;
        return WriteVideoFrame(frame);
    }
    // Skipped audio returns 1 so that the caller does not take it for a failed write.
    if (recordAudio_ == 0 || audioStream_ == nullptr || videoStarted_ == 0)
        return 1;
    return WriteAudioFrame(frame);
}

int CRecorder::WriteVideoFrame(const SDK_FrameInfo &frame)
{
    if (videoStream_ == nullptr)
        return 0;
    // The clock moves on before the write, so a frame that fails to be written still uses up its
    // time and later frames keep their place.
    VideoClock::Step step = clock_.Advance(frame.timeStamp);
    if (step.resynced)
        sdk_log(2, "CRecorder::Time Stamp Need Re-Sync!");
    return WritePacket(frame.pBuf, frame.lLen, videoStream_, step.pts, frame.isKeyFrame != 0,
                       "CRecorder::WriteVideoFrame Error!");
}

int CRecorder::WriteAudioFrame(const SDK_FrameInfo &frame)
{
    const std::uint8_t *data = frame.pBuf;
    int size = frame.lLen;
    if (!ConvertAudio(frame, data, size))
        return 0;
    // Audio goes without time stamps: the muxer places it by its byte count.
    return WritePacket(data, size, audioStream_, AV_NOPTS_VALUE, true, "CRecorder::WriteAudioFrame Error!");
}

bool CRecorder::ConvertAudio(const SDK_FrameInfo &frame, const std::uint8_t *&data, int &size)
{
    switch (audioCodec_) {
    case SDK_CODEC_L16: {
        // Network byte order to the little-endian samples of the file.
        audioBuffer_.assign(frame.pBuf, frame.pBuf + frame.lLen);
        // Samples are swapped in pairs, 12 34 becoming 34 12; the bound leaves an odd last byte as
        // it is.
        for (std::size_t i = 0; i + 1 < audioBuffer_.size(); i += 2)
            std::swap(audioBuffer_[i], audioBuffer_[i + 1]);
        break;
    }
    case SDK_CODEC_AAC:
    case SDK_CODEC_AMR_NB:
        audioBuffer_.clear();
        // Without a decoder the frame fails like one that cannot be decoded, and WriteAudioFrame
        // returns 0.
        if (!decoder_ || !decoder_(frame, audioBuffer_))
            return false;
        break;
    // Other codecs leave `data` and `size` on the frame's own bytes, with no copy made.
    default: return true;
    }
    // These bytes stay valid until the next converted audio frame refills the buffer.
    data = audioBuffer_.data();
    size = static_cast<int>(audioBuffer_.size());
    return true;
}

int CRecorder::WritePacket(const std::uint8_t *data, int size, AVStream *stream, std::int64_t pts, bool key,
                           const char *failure)
{
    if (data == nullptr || size <= 0)
        return 0;
    AVPacket *packet = av_packet_alloc();
    if (packet == nullptr)
        return 0;
    // The muxer copies a packet without a buffer of its own before keeping it.
    packet->data = const_cast<std::uint8_t *>(data);
    packet->size = size;
    // Decoding and presentation order are the same without B-frames, so one value serves both.
    packet->pts = packet->dts = pts;
    if (key)
        packet->flags |= AV_PKT_FLAG_KEY;
    packet->stream_index = stream->index;
    int result = av_interleaved_write_frame(context_, packet);
    // The packet structure still belongs to this method after the write, so it is freed on success
    // and on failure.
    av_packet_free(&packet);
    if (result != 0) {
        sdk_log(2, "%s", failure);
        return 0;
    }
    // This pushes out what the muxer has already written; a packet it still holds back for
    // interleaving is not included.
    if (flushEachFrame_ && !(format_->flags & AVFMT_NOFILE))
        avio_flush(context_->pb);
    return 1;
}

void CRecorder::StopRecord()
{
    clock_.Reset();
    // The trailer needs the open file and the streams, so it comes before CloseContext. In an AVI
    // file it brings the index.
    if (context_ != nullptr)
        av_write_trailer(context_);
    CloseContext();
}

void CRecorder::CloseContext()
{
    if (context_ != nullptr) {
        // avformat_free_context does not close pb, so the file is closed first. The streams belong
        // to the context, which is why their pointers are cleared with it.
        if (context_->pb != nullptr && !(context_->oformat->flags & AVFMT_NOFILE))
            avio_closep(&context_->pb);
        avformat_free_context(context_);
    }
    context_ = nullptr;
    videoStream_ = nullptr;
    audioStream_ = nullptr;
}
