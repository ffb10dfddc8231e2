// libFuzzer target: the session description built from what a profile and a playback file
// give it (codecs, sizes, rates, parameter sets, play range), and the parameter-set cache
// refreshed from a video daemon's codec reply.
#include "rtsp_sdp.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// Takes the next bytes of the input into `out` (zero-filled when the input runs out).
template <typename T>
void take(const std::uint8_t *&data, std::size_t &size, T &out)
{
    std::size_t n = std::min(size, sizeof out);
    std::memset(&out, 0, sizeof out);
    std::memcpy(&out, data, n);
    data += n;
    size -= n;
}

} // namespace

constexpr int kCodecs[] = {CODEC_ID_H264,   CODEC_ID_JPEG,      CODEC_ID_MPEG4,      CODEC_ID_AAC,
                           CODEC_ID_PCM_LE, CODEC_ID_PCM_L16,   CODEC_ID_G711_ULAW,  CODEC_ID_G711_ALAW,
                           CODEC_ID_G726,   CODEC_ID_AMR_NB,    0,                   12345};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Per track: codec, sizes, rate, bit rate and profile from the first bytes; then the
    // description's shape and its parameter sets from what follows.
    StreamTrack tracks[2] = {};
    for (StreamTrack &track : tracks) {
        std::uint8_t codec = 0;
        std::uint16_t width = 0, height = 0;
        std::uint8_t fps = 0;
        std::int32_t bitrate = 0;
        take(data, size, codec);
        take(data, size, width);
        take(data, size, height);
        take(data, size, fps);
        take(data, size, bitrate);
        track.codecId = kCodecs[codec % std::size(kCodecs)];
        std::snprintf(track.codecName, sizeof track.codecName, "C%d", codec);
        track.width = width;
        track.height = height;
        track.fps = fps;
        track.bitrate = bitrate;
        track.profile = codec >> 4;
    }
    SdpInput input{};
    std::uint8_t shape[4];
    take(data, size, shape);
    take(data, size, input.sessionNumber);
    take(data, size, input.address);
    take(data, size, input.playbackStart);
    take(data, size, input.playbackEnd);
    input.multicast = shape[0] & 1;
    input.trackCount = shape[1] % 3;
    input.tracks[0] = &tracks[0];
    input.tracks[1] = &tracks[1];
    std::size_t sps = std::min<std::size_t>(size, shape[2]);
    input.sps = sps > 0 ? data : nullptr;
    input.spsLength = static_cast<int>(sps);
    std::size_t pps = std::min<std::size_t>(size - sps, shape[3]);
    input.pps = pps > 0 ? data + sps : nullptr;
    input.ppsLength = static_cast<int>(pps);
    char out[kSdpMaxLength + 1];
    int types[2] = {-1, -1};
    int length = rtsp_sdp_build(input, out, sizeof out, types);
    if (length >= static_cast<int>(sizeof out) || (length >= 0 && std::strlen(out) != static_cast<std::size_t>(length)))
        __builtin_trap();
    char reply[256] = {};
    std::memcpy(reply, data, std::min<std::size_t>(size, sizeof reply));
    StreamTrack cache{};
    rtsp_sdp_refresh_parameter_sets(&cache, reply);
    if (cache.spsLength < 0 || cache.spsLength > static_cast<int>(sizeof cache.sps) || cache.ppsLength < 0 ||
        cache.ppsLength > static_cast<int>(sizeof cache.pps))
        __builtin_trap();
    return 0;
}
