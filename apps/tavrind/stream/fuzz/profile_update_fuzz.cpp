// libFuzzer target: a profile-update message as the socket's thread reads it (at most
// 1023 bytes, cut at its first NUL): the server-wide items, the audio-codec part and the
// profile part over a working copy. A copy never takes a port, frame rate or size that
// the items refuse.
#include "stream_cgi.h"

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string message(reinterpret_cast<const char *>(data), size < kProfileUpdateMax ? size : kProfileUpdateMax);
    message.resize(std::strlen(message.c_str()));
    ProfileUpdateServerItems items = stream_cgi_server_items(message.c_str());
    if ((items.rtspPort && (*items.rtspPort < 1 || *items.rtspPort > 65535)) ||
        (items.rtpStart && (*items.rtpStart < 1025 || *items.rtpStart > 65535)))
        __builtin_trap();
    RtpPortRange range = stream_cgi_rtp_range({6000, 6999}, items);
    if (range.start > range.end)
        __builtin_trap();

    StreamProfile copy{};
    std::strcpy(copy.video.codecName, "H264");
    copy.video.codecId = CODEC_ID_H264;
    copy.video.width = 1280;
    copy.video.height = 720;
    copy.video.fps = 25;
    copy.videoPort = 5000;
    if (auto audio = stream_cgi_audio_items(message.c_str())) {
        stream_cgi_apply_audio_codec(0, &copy, *audio);
        return 0;
    }
    stream_cgi_profile_index(message.c_str());
    auto lookup = [](const char *name) -> std::optional<int32_t> {
        return name[0] == '\0' ? std::nullopt : std::optional<int32_t>(static_cast<int32_t>(std::strlen(name)));
    };
    if (stream_cgi_apply_profile(message.c_str(), &copy, lookup) == 0 &&
        (copy.video.fps < 1 || copy.video.width <= 0 || copy.video.height <= 0 || copy.videoPort == 0 ||
         copy.audio.codecName[sizeof copy.audio.codecName - 1] != '\0' || copy.accessName[sizeof copy.accessName - 1] != '\0'))
        __builtin_trap();
    return 0;
}
