#include "depacketiser_h264.h"

#include "h264_sps.h"

#include <cstring>

namespace {

constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};

bool start_code_at(const std::uint8_t *data, int at) { return std::memcmp(data + at, kStartCode, 4) == 0; }

// Parameter sets in band: a single NAL unit packet of one, or units of a STAP-A (each behind
// its 16-bit size). Fragmented sets are not looked for: a set is far smaller than a packet.
void pass_parameter_sets(const std::uint8_t *data, int length, FrameSink &frames)
{
    const int type = data[0] & 0x1F;
    if (type == 7 || type == 8) {
        frames.ParameterSetInBand(data, static_cast<std::size_t>(length));
        return;
    }
    if (type != 24)
        return;
    for (int at = 1; at + 2 <= length;) {
        const int size = data[at] << 8 | data[at + 1];
        at += 2;
        if (size == 0 || size > length - at)
            return;
        const int unit = data[at] & 0x1F;
        if (unit == 7 || unit == 8)
            frames.ParameterSetInBand(data + at, static_cast<std::size_t>(size));
        at += size;
    }
}

} // namespace

int CParserH264::ParseConfig(const std::uint8_t *data, int length)
{
    if (data == nullptr || length < 9)
        return 0;
    int header = -1;
    for (int at = 0; at + 4 < length; ++at)
        if (start_code_at(data, at) && (data[at + 4] & 0x1F) == 7) {
            header = at + 4;
            break;
        }
    if (header < 0)
        return 0;
    // The set ends where the next NAL unit starts (a start code cannot occur inside one).
    int end = header + 1;
    while (end + 3 <= length && !(data[end] == 0 && data[end + 1] == 0 && data[end + 2] == 1))
        ++end;
    if (end + 3 > length)
        end = length;
    const auto size = h264_sps_picture_size({data + header, static_cast<std::size_t>(end - header)});
    if (!size)
        return 0;
    width_ = size->width;
    height_ = size->height;
    return 1;
}

int CParserH264::CheckKeyFrame(int newFrame, int *end, std::int32_t *keyFrame, const std::uint8_t *data, int length,
                               const std::uint8_t *, int, FrameSink &frames)
{
    if (newFrame != 1)
        return 0;
    *keyFrame = 0;
    int at = 0;
    while (at < length) {
        int type = data[at] & 0x1F;
        if (type == 5) {
            *keyFrame = 1;
            return at;
        }
        if (type == 1) {
            // A non-key frame carries its own start code; a key frame's ends the prefix.
            if (frames.CollectedLength() == 0)
                frames.SetCollected(kStartCode, sizeof kStartCode);
            return at;
        }
        // Other NAL units (in-band parameter sets, SEI) are skipped up to the next start code.
        int next = at + 1;
        while (next + 5 <= length && !start_code_at(data, next))
            ++next;
        if (next + 5 > length)
            break;
        at = next + 4;
    }
    *end = 1;
    return length;
}

int CParserH264::ParsePayload(int *newFrame, int *end, std::uint8_t *data, int length, FrameSink &frames, int)
{
    if (length < 2)
        return 0;
    *newFrame = 0;
    *end = 0;
    int drop = 0;
    int type = data[0] & 0x1F;
    if (type >= 24 && type <= 27) { // STAP-A, STAP-B, MTAP16, MTAP24
        *newFrame = 1;
        drop = 3;
    } else if (type == 28 || type == 29) { // FU-A, FU-B
        std::uint8_t fu_header = data[1];
        if (fu_header & 0x80) {
            // The FU header becomes the NAL header: F and NRI of the indicator, the type.
            data[1] = static_cast<std::uint8_t>((data[0] & 0xE0) | (fu_header & 0x1F));
            *newFrame = 1;
            drop = 1;
        } else {
            drop = 2;
        }
        if (fu_header & 0x40)
            *end = 1;
    } else {
        *newFrame = 1;
        *end = 1;
    }
    if (*newFrame == 1) {
        frames.ResetCollected();
        pass_parameter_sets(data, length, frames);
    }
    return drop;
}
