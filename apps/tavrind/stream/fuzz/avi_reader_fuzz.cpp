// libFuzzer target: a stored AVI file as the playback reads it: the AVI source's open and
// set-up (headers, stream descriptions, the first chunk and the parameter sets, all
// bounded), then every packet of the movi data through the demuxer with the source's
// buffer, and the parameter-set search over each video packet. A packet never exceeds
// its buffer, and its time is never negative.
#include "playback_root.h"

#include "stream_demux_avi.h"
#include "stream_playback_file.h"
#include "stream_source_avi.h"

#include <cstdint>
#include <vector>

namespace {

constexpr int kBufferSize = 65536;
constexpr int kMostReads = 4096;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string path = fuzz::playback_file("f.avi", data, size);
    AviSourcePrivate priv{};
    StreamProfile profile{};
    if (Source_Avi_Open(&priv, path.c_str()) == 0 && Source_Avi_Setup(&priv, nullptr, &profile, 0) == 0) {
        if (profile.video.spsLength > 256 || profile.video.ppsLength > 256 || profile.video.fps < 0)
            __builtin_trap();
        static std::vector<uint8_t> buffer(kBufferSize);
        for (int i = 0; i < kMostReads; ++i) {
            DemuxPacket packet{};
            packet.data = buffer.data();
            packet.capacity = kBufferSize;
            int result = priv.demuxer->read_packet(&priv.demux, &packet);
            if (result == -1)
                break;
            if (result == kDemuxAgain)
                continue;
            if (result < 0 || result >= kBufferSize || (packet.pts != kDemuxNoPts && packet.pts < 0))
                __builtin_trap();
            AviParameterSets sets{};
            Avi_Get_Sps(&sets, packet.data, packet.size);
            Avi_Get_Pps(&sets, packet.data, packet.size);
        }
    }
    Source_Avi_Close(&priv);
    return 0;
}
