// vexa-recv: the SDK's stream receiver against a camera or any RTSP server.
//   vexa-recv [--transport tcp|udp|http|multicast] [--http-port N] [--user U --password P
//             [--ha1]] [--seconds S] [--video-seconds V] [--decode] HOST RTSPPORT PATH OUTDIR
// Connects, takes frames for S seconds of wall time (default 5) and closes; with
// --video-seconds it closes as soon as the received video spans V seconds by the frames'
// own 90 kHz time stamps, S then being only the limit (a slow machine or decoder still
// ends with the video asked for). Prints "connected video=V audio=A" (or "connect
// failed", exit 1), a line per frame and "summary video=N audio=M decoded=K". Video goes
// to OUTDIR as video.h264, video.m4v or video-NNNNNN.jpg; with --decode every decoded
// picture is appended to decoded-WxH.bgra (BGRA, top row first) and decoded audio to
// audio-8k-stereo.s16. Exit 0 when connected and a frame came.
#include "decoder.h"
#include "frame_files.h"
#include "stream_receiver.h"
#include "system.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

struct Options {
    int transport = 0;
    int multicast = 0;
    int httpPort = 80;
    std::string user, password;
    bool ha1 = false;
    int seconds = 5;
    double videoSeconds = 0; // 0: the wall time alone ends the run
    bool decode = false;
    std::vector<std::string> positional;
};

int usage()
{
    std::cerr << "usage: vexa-recv [--transport tcp|udp|http|multicast] [--http-port N] [--user U --password P "
                 "[--ha1]] [--seconds S] [--video-seconds V] [--decode] HOST RTSPPORT PATH OUTDIR\n";
    return 2;
}

bool parse(int argc, char **argv, Options &options)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](std::string &out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        std::string text;
        if (arg == "--transport") {
            if (!value(text))
                return false;
            if (text == "tcp")
                options.transport = 0;
            else if (text == "udp")
                options.transport = 1;
            else if (text == "http")
                options.transport = 2;
            else if (text == "multicast")
                options.transport = 1, options.multicast = 1;
            else
                return false;
        } else if (arg == "--http-port") {
            if (!value(text))
                return false;
            options.httpPort = std::atoi(text.c_str());
        } else if (arg == "--user") {
            if (!value(options.user))
                return false;
        } else if (arg == "--password") {
            if (!value(options.password))
                return false;
        } else if (arg == "--ha1") {
            options.ha1 = true;
        } else if (arg == "--seconds") {
            if (!value(text))
                return false;
            options.seconds = std::atoi(text.c_str());
        } else if (arg == "--video-seconds") {
            if (!value(text))
                return false;
            options.videoSeconds = std::atof(text.c_str());
            if (!(options.videoSeconds > 0))
                return false;
        } else if (arg == "--decode") {
            options.decode = true;
        } else if (arg.rfind("--", 0) == 0) {
            return false;
        } else {
            options.positional.push_back(arg);
        }
    }
    return options.positional.size() == 4;
}

template <std::size_t N> void copy_text(char (&field)[N], const std::string &text)
{
    std::snprintf(field, N, "%s", text.c_str());
}

// The decoders of the tool: one for video, one for audio, as the live view has.
class Decoding {
public:
    explicit Decoding(std::string dir) : dir_(std::move(dir)) {}

    void Video(SDK_FrameInfo &frame)
    {
        SDK_FrameInfo out{};
        out.lLen = 0;
        if (video_.Decode(&frame, &out) != 1)
            return;
        int width = video_.Width(), height = video_.Height();
        picture_.resize(static_cast<std::size_t>(CTransDecoder::PictureBytes(width, height, kConvertBgra)));
        if (video_.Convert(picture_.data(), kConvertBgra, kConvertDisplay) != 1)
            return;
        std::string name = dir_ + "/decoded-" + std::to_string(width) + "x" + std::to_string(height) + ".bgra";
        append_file(name, picture_.data(), picture_.size());
        ++decoded_;
    }

    void Audio(SDK_FrameInfo &frame)
    {
        SDK_FrameInfo out{};
        out.pBuf = samples_;
        out.lLen = kMaxAudioSize;
        if (audio_.Decode(&frame, &out) == 1)
            append_file(dir_ + "/audio-8k-stereo.s16", out.pBuf, static_cast<std::size_t>(out.lLen));
    }

    int Decoded() const { return decoded_; }

private:
    std::string dir_;
    CTransDecoder video_, audio_;
    std::vector<std::uint8_t> picture_;
    std::uint8_t samples_[kMaxAudioSize + 16] = {};
    int decoded_ = 0;
};

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!parse(argc, argv, options))
        return usage();
    SDK_NetworkInfo network{};
    copy_text(network.host, options.positional[0]);
    network.rtspPort = std::atoi(options.positional[1].c_str());
    network.httpPort = options.httpPort;
    copy_text(network.streamPath, options.positional[2]);
    copy_text(network.user, options.user);
    copy_text(network.password, options.password);
    network.passwordIsHA1 = options.ha1 ? 1 : 0;
    network.transport = options.transport;
    network.multicast = options.multicast;
    const std::string dir = options.positional[3];
    for (const char *stream : {"/video.h264", "/video.m4v", "/audio-8k-stereo.s16"})
        std::remove((dir + stream).c_str());

    std::unique_ptr<CStreamReceiver> receiver = CStreamReceiver::Create(&network);
    if (receiver == nullptr || receiver->Connect() != 1) {
        std::cout << "connect failed" << std::endl;
        return 1;
    }
    int video = 0, audio = 0;
    receiver->GetCodecs(&video, &audio);
    std::cout << "connected video=" << video << " audio=" << audio << std::endl;

    Decoding decoding(dir);
    int videoFrames = 0, audioFrames = 0, index = 0, jpegs = 0;
    const std::uint32_t start = vexa::tick_count_ms();
    const std::uint32_t limit = static_cast<std::uint32_t>(options.seconds) * 1000;
    int status = 0;
    bool firstVideo = true;
    std::uint32_t firstVideoStamp = 0;
    double videoSpan = 0; // seconds between the first video frame's time stamp and the last's
    while (vexa::tick_count_ms() - start < limit) {
        if (options.videoSeconds > 0 && videoSpan >= options.videoSeconds)
            break;
        SDK_FrameInfo frame{};
        int got = receiver->GetFrame(&frame);
        if (got < 0) {
            std::cout << "connection lost" << std::endl;
            break;
        }
        if (got == 0)
            continue;
        std::cout << "frame " << index++ << " video=" << frame.isVideo << " codec=" << frame.codec
                  << " key=" << frame.isKeyFrame << " len=" << frame.lLen << " ts=" << frame.timeStamp
                  << " w=" << frame.video.width << " h=" << frame.video.height << "\n";
        (frame.isVideo ? videoFrames : audioFrames)++;
        if (frame.isVideo) {
            if (firstVideo)
                firstVideoStamp = frame.timeStamp, firstVideo = false;
            videoSpan = static_cast<std::uint32_t>(frame.timeStamp - firstVideoStamp) / 90000.0;
        }
        if (!write_frame(dir, frame, jpegs, nullptr)) {
            std::cerr << "vexa-recv: cannot write to " << dir << "\n";
            status = 1;
            break;
        }
        if (options.decode)
            frame.isVideo ? decoding.Video(frame) : decoding.Audio(frame);
    }
    receiver->Close();
    std::cout << "summary video=" << videoFrames << " audio=" << audioFrames << " decoded=" << decoding.Decoded()
              << std::endl;
    if (status != 0)
        return status;
    return videoFrames + audioFrames > 0 ? 0 : 1;
}
