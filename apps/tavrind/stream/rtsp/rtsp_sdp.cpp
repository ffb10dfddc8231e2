// The session description (SDP) of a DESCRIBE reply.
#include "rtsp_sdp.h"
#include "base64.h"

#include "protocol_rtsp.h"
#include "rtsp_command.h"
#include "parameter_set_block.h"
#include "stream_codec.h"
#include "stream_state.h"
#include "camera_log.h"

#include <arpa/inet.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr int kServicePlayback = 2;

std::string base64(const uint8_t *data, int length)
{
    std::string out(static_cast<std::size_t>(length) * 4 / 3 + 12, '\0');
    if (rtsp_base64_encode(out.data(), static_cast<int>(out.size()), data, length) == nullptr)
        return {};
    out.resize(std::strlen(out.c_str()));
    return out;
}

// Appends formatted text; remembers when the text no longer fits.
class SdpText {
public:
    SdpText(char *out, std::size_t size) : out_(out), size_(size) {}

    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (overflow_)
            return;
        va_list args;
        va_start(args, fmt);
        int n = std::vsnprintf(out_ + length_, size_ - length_, fmt, args);
        va_end(args);
        if (n < 0 || static_cast<std::size_t>(n) >= size_ - length_)
            overflow_ = true;
        else
            length_ += static_cast<std::size_t>(n);
    }

    int result() const { return overflow_ ? -1 : static_cast<int>(length_); }

private:
    char *out_;
    std::size_t size_;
    std::size_t length_ = 0;
    bool overflow_ = false;
};

// The codec's rtpmap line, from its descriptor (G.726's name carries its bit rate).
void rtpmap_line(SdpText &text, const StreamCodecDescriptor &codec, const StreamTrack &track, int pt)
{
    if (codec.id == CODEC_ID_G726)
        text.add("a=rtpmap:%d %s-%d/%u\r\n", pt, codec.encodingName, track.bitrate / 1000, codec.clockRate);
    else if (codec.channels > 0)
        text.add("a=rtpmap:%d %s/%u/%d\r\n", pt, codec.encodingName, codec.clockRate, codec.channels);
    else
        text.add("a=rtpmap:%d %s/%u\r\n", pt, codec.encodingName, codec.clockRate);
}

// The codec's lines; false when the codec has no description rule.
bool codec_lines(SdpText &text, const SdpInput &input, const StreamTrack &track, int pt)
{
    const StreamCodecDescriptor *codec = stream_codec_find(track.codecId);
    if (codec == nullptr || codec->encodingName == nullptr)
        return false;
    if (track.codecId == CODEC_ID_MPEG4)
        text.add("b=AS:%d\r\n", track.bitrate); // before its rtpmap
    rtpmap_line(text, *codec, track, pt);
    switch (track.codecId) {
    case CODEC_ID_JPEG:
        text.add("a=framerate:%d\r\n", track.fps);
        text.add("a=x-dimensions:%d,%d\r\n", track.width, track.height);
        break;
    case CODEC_ID_MPEG4:
        text.add("a=fmtp:%d config=%.*s\r\n", pt, static_cast<int>(strnlen(track.codecReply, sizeof track.codecReply)),
                 track.codecReply);
        text.add("a=framerate:%d\r\n", track.fps);
        text.add("a=x-dimensions:%d,%d\r\n", track.width, track.height);
        break;
    case CODEC_ID_H264: {
        text.add("a=x-dimensions:%d,%d\r\n", track.width, track.height);
        text.add("a=framerate:%d\r\n", track.fps);
        uint8_t profile[3] = {};
        if (input.sps != nullptr && input.spsLength >= 4)
            std::memcpy(profile, input.sps + 1, 3);
        std::string sps = input.sps != nullptr ? base64(input.sps, input.spsLength) : "";
        std::string pps = input.pps != nullptr ? base64(input.pps, input.ppsLength) : "";
        text.add("a=fmtp:%d profile-level-id=%.2X%.2X%.2X; packetization-mode=1; sprop-parameter-sets=%s,%s\r\n", pt,
                 profile[0], profile[1], profile[2], sps.c_str(), pps.c_str());
        break;
    }
    case CODEC_ID_AAC:
        text.add("a=fmtp:%d streamtype=5;profile-level-id=15;mode=AAC-hbr;config=1588;SizeLength=13;IndexLength=3;"
                 "IndexDeltaLength=3;CTSDeltaLength=0;DTSDeltaLength=0\r\n",
                 pt);
        break;
    case CODEC_ID_AMR_NB:
        text.add("a=fmtp:%d octet-align=1;crc=0;robust-sorting=0;decode_buf=40\r\n", pt);
        break;
    default:
        break; // the rtpmap line says all
    }
    return true;
}

} // namespace

int rtp_static_payload_type(int codec)
{
    const StreamCodecDescriptor *descriptor = stream_codec_find(codec);
    return descriptor != nullptr ? descriptor->staticPayloadType : -1;
}

int rtsp_sdp_build(const SdpInput &input, char *out, std::size_t size, int payload_types[2])
{
    if (out == nullptr || size == 0)
        return -1;
    char address[INET_ADDRSTRLEN] = "0.0.0.0";
    inet_ntop(AF_INET, &input.address, address, sizeof address);
    SdpText text(out, size);
    text.add("v=0\r\n");
    text.add("o=RTSP %ld 0 IN IP4 %s\r\n", input.sessionNumber, address);
    text.add("s=RODizidi\r\n");
    text.add("i=RODizidiing Media\r\n");
    text.add("c=IN IP4 %s\r\n", input.multicast ? address : "0.0.0.0");
    text.add("t=0 0\r\n");
    if (input.playbackEnd == 0)
        text.add("a=range:npt=0-\r\n");
    else
        text.add("a=range:npt=%.3f-%.3f\r\na=recvonly\r\n", input.playbackStart / 1000000.0, input.playbackEnd);
    int next_dynamic = kFirstDynamicPayloadType;
    for (int i = 0; i < input.trackCount && i < 2; ++i) {
        const StreamTrack &track = *input.tracks[i];
        int pt = rtp_static_payload_type(track.codecId);
        if (pt < 0)
            pt = next_dynamic++;
        payload_types[i] = pt;
        const char *media = track.kind == 0 ? "video" : track.kind == 1 ? "audio" : "application";
        text.add("m=%s %d RTP/AVP %d\r\n", media, 0, pt);
        if (!codec_lines(text, input, track, pt)) {
            out[0] = '\0';
            return -1;
        }
        text.add("a=control:trackID=%d\r\n", i);
    }
    int length = text.result();
    if (length < 0)
        out[0] = '\0';
    return length;
}

bool rtsp_sdp_refresh_parameter_sets(StreamTrack *cache, const char (&reply)[256])
{
    ParameterSets sets;
    const bool whole = parameter_set_block_read({reinterpret_cast<const uint8_t *>(reply), sizeof reply}, &sets) ==
                       ParameterSetBlockRead::Block;
    static_assert(sizeof cache->sps >= kParameterSetBlockMax - 8 && sizeof cache->pps >= kParameterSetBlockMax - 8);
    // The cache lives in a profile record: written under the record lock, so that no
    // description is built from a half-written cache and no reload copies one. It outlives
    // the profile's runs, so it always follows the running encoder's reply: sets kept from
    // an earlier run (another picture size) would tell the viewer to skip the right ones in
    // band and decode the pictures with the wrong ones.
    std::lock_guard lock(g_profileRecordMutex);
    cache->spsLength = cache->ppsLength = 0;
    if (!whole)
        return false;
    cache->spsLength = static_cast<int32_t>(sets.sps.size());
    std::memcpy(cache->sps, sets.sps.data(), sets.sps.size());
    cache->ppsLength = static_cast<int32_t>(sets.pps.size());
    std::memcpy(cache->pps, sets.pps.data(), sets.pps.size());
    return true;
}

int Rtsp_Make_Sdp(ClientNode *client, char *out, std::size_t size, in_addr address)
{
    SdpInput input{};
    input.sessionNumber = random();
    input.address = address;
    input.multicast = client->eConnectionType == RTSP_CONNECTION_MULTICAST;
    input.trackCount = client->trackCount < 2 ? client->trackCount : 2;
    for (int i = 0; i < input.trackCount; ++i)
        input.tracks[i] = &client->tracks[i];

    StreamProfile *profile = client->profile;
    // A private copy of the parameter sets, taken under the cache lock.
    uint8_t sps[256] = {}, pps[256] = {};
    if (profile != nullptr) {
        for (int i = 0; i < input.trackCount; ++i) {
            if (client->tracks[i].codecId == CODEC_ID_H264 && client->serviceKind != kServicePlayback)
                rtsp_sdp_refresh_parameter_sets(&profile->video, client->tracks[i].codecReply);
        }
        std::lock_guard lock(g_profileRecordMutex);
        input.playbackStart = profile->video.playbackStart;
        input.playbackEnd = profile->video.playbackEnd;
        input.spsLength = std::min<int>(std::max(profile->video.spsLength, 0), sizeof sps);
        input.ppsLength = std::min<int>(std::max(profile->video.ppsLength, 0), sizeof pps);
        std::memcpy(sps, profile->video.sps, static_cast<size_t>(input.spsLength));
        std::memcpy(pps, profile->video.pps, static_cast<size_t>(input.ppsLength));
    }
    input.sps = sps;
    input.pps = pps;
    // A description without the H.264 parameter sets (the encoder had none to give when the
    // profile started, as on a loaded machine): this viewer gets them in band with every key
    // frame instead, or it could never decode the stream.
    for (int i = 0; i < input.trackCount; ++i) {
        if (client->tracks[i].codecId == CODEC_ID_H264 && (input.spsLength == 0 || input.ppsLength == 0))
            client->skipParameterSets = 0;
    }

    int payload_types[2] = {-1, -1};
    int length = rtsp_sdp_build(input, out, size, payload_types);
    if (length < 0)
        return -1;
    if (auto *priv = static_cast<RtspPrivate *>(client->tdata)) {
        for (int i = 0; i < input.trackCount; ++i)
            priv->sessions[i].payloadType = payload_types[i];
    }
    return length;
}

int Rtsp_Describe_Sdp(ClientNode *client, char *out, std::size_t size)
{
    StreamInfo *info = client->tInfo;
    if (info == nullptr)
        return 0;
    in_addr address{};
    if (client->eConnectionType == RTSP_CONNECTION_MULTICAST) {
        std::lock_guard lock(g_profileRecordMutex); // a reload may rewrite the records meanwhile
        for (const StreamProfile &profile : info->profiles) {
            if (std::strncmp(profile.accessName, client->mediaName, sizeof profile.accessName) == 0) {
                address.s_addr = profile.multicastGroup;
                break;
            }
        }
    }
    int length = Rtsp_Make_Sdp(client, out, size, address);
    if (length > 0)
        VLOG(0, "SDP: %s", out);
    return length;
}
