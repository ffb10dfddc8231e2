// vexa-rtp-frames REPLY CAPTURE OUTDIR: the SDK's path from a DESCRIBE reply and the
// interleaved packets of an RTSP connection to whole frames, without sockets.
//
// REPLY holds a DESCRIBE reply (a bare session description is given a status line).
// CAPTURE holds interleaved records as on the RTSP connection: "$", channel, 16-bit length,
// packet; channel 0 is video RTP, 2 audio RTP, odd channels (RTCP) are skipped. Video
// frames go to OUTDIR/video.h264, video.m4v or video-NNNNNN.jpg, audio to audio.raw.
// Exit 0; 2 with "refused" when the description is refused; 1 on unreadable input.
#include "frame_buffer.h"
#include "frame_files.h"
#include "rtsp_dialogue.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr int kVideoChannel = 0, kAudioChannel = 2; // the channels of a fresh dialogue

bool read_file(const char *path, std::string &out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::cerr << "usage: vexa-rtp-frames REPLY CAPTURE OUTDIR\n";
        return 1;
    }
    std::string reply, capture;
    if (!read_file(argv[1], reply) || !read_file(argv[2], capture)) {
        std::cerr << "vexa-rtp-frames: cannot read " << (reply.empty() ? argv[1] : argv[2]) << "\n";
        return 1;
    }
    if (reply.rfind("RTSP/", 0) != 0)
        reply = "RTSP/1.0 200 OK\r\n\r\n" + reply;

    SDK_NetworkInfo network{};
    CHandSharkingCenter center;
    center.network = &network;
    CReceiverState receiver;
    std::vector<char> buffer(reply.begin(), reply.end());
    buffer.push_back('\0');
    int length = static_cast<int>(reply.size());
    if (center.ParseReply(buffer.data(), &length, kRtspDescribe, receiver) != 1) {
        std::cout << "refused\n";
        return 2;
    }
    const StreamDescription &d = receiver.description;
    std::cout << "description video=" << d.videoCodec << " audio=" << d.audioCodec << " vcontrol=" << center.videoControl
              << " acontrol=" << center.audioControl << " sps=" << d.spsLength << " pps=" << d.ppsLength
              << " config=" << d.configTextLength << "\n";

    CFrameBuffer frames;
    frames.SetHandSharkingData(d);
    std::string dir = argv[3];
    for (const char *stream : {"/video.h264", "/video.m4v", "/audio.raw"})
        std::remove((dir + stream).c_str()); // the stream files collect this run's frames only
    int index = 0, jpegs = 0;
    std::size_t at = 0;
    while (at + 4 <= capture.size()) {
        if (capture[at] != '$') {
            std::cerr << "vexa-rtp-frames: no interleaved record at byte " << at << "\n";
            return 1;
        }
        int channel = static_cast<unsigned char>(capture[at + 1]);
        std::size_t size = static_cast<unsigned char>(capture[at + 2]) << 8 | static_cast<unsigned char>(capture[at + 3]);
        if (at + 4 + size > capture.size())
            break; // the capture ended inside a record
        std::uint8_t *packet = reinterpret_cast<std::uint8_t *>(capture.data() + at + 4);
        at += 4 + size;
        if (channel != kVideoChannel && channel != kAudioChannel)
            continue;
        int buffered = static_cast<int>(size);
        SDK_FrameInfo frame{};
        if (frames.SetBufferData(packet, &buffered, channel == kVideoChannel ? 1 : 0, static_cast<int>(size), &frame) !=
            1)
            continue;
        std::cout << "frame " << index++ << " video=" << frame.isVideo << " codec=" << frame.codec
                  << " key=" << frame.isKeyFrame << " len=" << frame.lLen << " ts=" << frame.timeStamp
                  << " w=" << frame.video.width << " h=" << frame.video.height << "\n";
        if (!write_frame(dir, frame, jpegs)) {
            std::cerr << "vexa-rtp-frames: cannot write to " << dir << "\n";
            return 1;
        }
    }
    if (at != capture.size())
        std::cerr << "vexa-rtp-frames: " << capture.size() - at << " bytes of a cut record at the end ignored\n";
    return 0;
}
