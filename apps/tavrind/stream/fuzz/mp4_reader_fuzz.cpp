// libFuzzer target: a stored MP4 file as the playback reads it, and a PLAY command given
// to it. The input's first line (at most 40 bytes) is the command ("Scale=...", "NPT=...",
// "ResumeFromPause"), the rest the file: both tracks are set up as the profile thread and
// the audio service do, the command given to each, and up to 64 frames read without the
// pacing's waits. The AVC configuration reader and the NAL length conversion take the
// file's bytes as well.
#include "playback_root.h"

#include "stream_playback_file.h"
#include "stream_source_mp4.h"

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kCommandMax = 40;
constexpr int kFrames = 64;

void play(const std::string &path, int track, const std::string &command, std::vector<uint8_t> &buffer)
{
    Mp4SourcePrivate priv{};
    StreamProfile profile{};
    if (Source_Mp4_Open(&priv, path.c_str()) == 0 && Source_Mp4_Setup(&priv, nullptr, &profile, track) == 0) {
        Source_Mp4_Command(&priv, command.c_str(), static_cast<int>(command.size()));
        if (!(priv.scale >= kStreamScaleMin && priv.scale <= kStreamScaleMax) || Source_Mp4_Position(&priv) < 0)
            __builtin_trap();
        for (int i = 0; i < kFrames; ++i) {
            priv.timeReferenceUs = playback_now_us();
            int codec = 0;
            StreamTimestamp stamp{};
            int size = track == 0 ? static_cast<int>(buffer.size()) : 8191;
            int result = Source_Mp4_ReadFrame(&priv, &codec, buffer.data(), size, &stamp, 0, nullptr);
            if (result < 0)
                break;
            if (result > size)
                __builtin_trap();
        }
    }
    Source_Mp4_Close(&priv);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static bool quiet = [] {
        av_log_set_level(AV_LOG_QUIET);
        return true;
    }();
    (void)quiet;
    const auto *text = reinterpret_cast<const char *>(data);
    std::size_t line = std::find(text, text + std::min(size, kCommandMax), '\n') - text;
    std::string command(text, line);
    command.resize(std::strlen(command.c_str()));
    std::size_t skip = line < size ? line + 1 : size;
    static std::vector<uint8_t> buffer(kPlaybackFrameMax);

    Mp4ParameterSets sets{};
    mp4_parse_avcc(data + skip, static_cast<int>(size - skip), &sets);
    for (int length_size = 1; length_size <= 4; ++length_size) {
        int written = mp4_length_to_start_codes(buffer.data(), 4096, data + skip, static_cast<int>(size - skip), length_size);
        if (written > 4096)
            __builtin_trap();
    }

    std::string path = fuzz::playback_file("f.mp4", data + skip, size - skip);
    play(path, 0, command, buffer);
    play(path, 1, command, buffer);
    return 0;
}
