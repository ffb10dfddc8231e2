// vexa-rtp-frames-bench REPLY CAPTURE [SECONDS]: the frame assembly's cost on an H.264
// capture, replayed with continued sequence numbers and time stamps until SECONDS (60) of
// stream time have passed. Prints packets and frames per second of processing time and the
// bytes allocated after the first key frame (the buffers should have grown by then).
#include "allocation_counter.h"
#include "frame_buffer.h"
#include "rtp_capture.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

// Reads four bytes as a big-endian number, the order RTP uses for its header fields.
std::uint32_t read32(const std::uint8_t *p) { return std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: vexa-rtp-frames-bench REPLY CAPTURE [SECONDS]\n");
        return 1;
    }
    // A SECONDS that is not a number becomes 0, which still replays the capture once because of
    // the extra loop added below.
    double seconds = argc > 3 ? std::atof(argv[3]) : 60;
    std::ifstream reply_file(argv[1], std::ios::binary), capture_file(argv[2], std::ios::binary);
    std::string reply((std::istreambuf_iterator<char>(reply_file)), {});
    std::string capture((std::istreambuf_iterator<char>(capture_file)), {});
    std::optional<StreamDescription> description = capture_description(reply);
    if (!description) {
        std::fprintf(stderr, "refused\n");
        return 2;
    }
    std::vector<std::vector<std::uint8_t>> video = capture_video_packets(capture);
    if (video.size() < 2)
        return 1;
    // Bytes 4 to 7 of an RTP header hold the time stamp. The unsigned subtraction below stays
    // right even if the stamps wrap past 32 bits within the capture.
    std::uint32_t first_ts = read32(video.front().data() + 4), last_ts = read32(video.back().data() + 4);
    std::uint32_t loop_ts = last_ts - first_ts + 3600; // one more frame at 25 fps
    // At 90000 ticks a second, a capture of 75 frames spans 74 * 3600 + 3600 = 270000 ticks, so 60
    // s gives 20 + 1 = 21 loops. The extra one makes up for the truncation.
    std::size_t loops = static_cast<std::size_t>(seconds * 90000 / loop_ts) + 1;

    CFrameBuffer frames;
    frames.SetHandSharkingData(*description);
    // Allocated once, ahead of the loop, so that copying packets adds nothing to the bytes counted
    // after the key frame.
    std::vector<std::uint8_t> packet(65536);
    std::size_t packets = 0, completed = 0, allocated_at_key = 0;
    bool key_seen = false;
    auto started = std::chrono::steady_clock::now();
    for (std::size_t loop = 0; loop < loops; ++loop)
        for (std::size_t i = 0; i < video.size(); ++i) {
            const std::vector<std::uint8_t> &original = video[i];
            std::copy(original.begin(), original.end(), packet.begin());
            // Packets are renumbered by position from 0, wrapping at 65536, so the jump back to
            // the capture's start shows no gap.
            std::uint16_t sequence = static_cast<std::uint16_t>(loop * video.size() + i);
            // The second loop's first packet gets last_ts + 3600, one frame after the first loop's
            // end.
            std::uint32_t ts = read32(original.data() + 4) + static_cast<std::uint32_t>(loop) * loop_ts;
            packet[2] = std::uint8_t(sequence >> 8);
            packet[3] = std::uint8_t(sequence);
            for (int b = 0; b < 4; ++b)
                packet[4 + b] = std::uint8_t(ts >> (24 - 8 * b));
            // Passed by pointer, so set afresh for each packet.
            int buffered = static_cast<int>(original.size());
            SDK_FrameInfo frame{};
            ++packets;
            if (frames.SetBufferData(packet.data(), &buffered, 1, static_cast<int>(original.size()), &frame) == 1) {
                ++completed;
                // Only the first key frame takes the snapshot; later ones must not move the
                // baseline.
                if (!key_seen && frame.isKeyFrame == 1) {
                    key_seen = true;
                    allocated_at_key = g_allocated_bytes;
                }
            }
        }
    // Includes the copying and header patching, not just the assembly.
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("stream %.1f s: %zu packets, %zu frames in %.3f s of processing\n", loops * loop_ts / 90000.0, packets,
                completed, elapsed);
    std::printf("packets per second: %.0f\nframes per second: %.0f\n", packets / elapsed, completed / elapsed);
    // A 0 here can also mean that no key frame was completed.
    std::printf("bytes allocated after the first key frame: %zu\n",
                key_seen ? static_cast<std::size_t>(g_allocated_bytes) - allocated_at_key : 0);
    return 0;
}
