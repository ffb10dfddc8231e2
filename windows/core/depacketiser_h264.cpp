/*
 * Reads the picture size from an H.264 parameter set and prepares RTP payloads to be joined into
 * frames. ParsePayload tells how many leading bytes to drop and whether a payload starts or ends a
 * frame. CheckKeyFrame then looks in a starting payload for the first slice and tells whether it
 * is a key frame. Both work on the CFrameBuffer passed in, which ParsePayload empties at each new
 * frame.
 */
#include "depacketiser_h264.h"

#include "bit_reader.h"
#include "frame_buffer.h"

#include <cstring>

namespace {

constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};

bool start_code_at(const std::uint8_t *data, int at) { return std::memcmp(data + at, kStartCode, 4) == 0; }

// Reads past one scaling list without keeping it. Once next becomes 0, the remaining entries
// repeat the last value and take no bits: a first delta of -8 gives (8 - 8 + 256) % 256 = 0, and
// nothing more is read.
void skip_scaling_list(BitReader &reader, int size)
{
    int last = 8, next = 8;
    for (int j = 0; j < size && reader.ok(); ++j) {
        if (next != 0)
            next = (last + reader.se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

bool has_chroma_fields(int profile)
{
    for (int p : {100, 110, 122, 244, 44, 83, 86})
        if (profile == p)
            return true;
    return false;
}

} // namespace

// Returns 1 with the size stored, or 0 with the previous size kept.
int CParserH264::ParseConfig(const std::uint8_t *data, int length)
{
    if (data == nullptr || length < 9)
        return 0;
    int header = -1;
    // Stops while a header byte still follows the four-byte start code. Type 7 is a sequence
    // parameter set.
    for (int at = 0; at + 4 < length; ++at)
        if (start_code_at(data, at) && (data[at + 4] & 0x1F) == 7) {
            header = at + 4;
            break;
        }
    if (header < 0)
        return 0;
    // Skips the NAL header and the profile, constraint and level bytes. With the start code at 0
    // the header is at 4 and the coded fields begin at 8.
    spsBitStart_ = header + 4;
    int profile = data[5];
    BitReader reader({data, static_cast<std::size_t>(length)}, static_cast<std::size_t>(spsBitStart_));
    reader.ue(); // seq_parameter_set_id
    if (has_chroma_fields(profile)) {
        std::uint32_t chroma_format = reader.ue();
        if (chroma_format == 3)
            reader.skip(1); // separate_colour_plane_flag
        reader.ue();        // bit_depth_luma_minus8
        reader.ue();        // bit_depth_chroma_minus8
        reader.skip(1);     // qpprime_y_zero_transform_bypass_flag
        if (reader.bit() == 1) {
            int lists = chroma_format == 3 ? 12 : 8;
            for (int i = 0; i < lists && reader.ok(); ++i)
                if (reader.bit() == 1)
                    skip_scaling_list(reader, i < 6 ? 16 : 64);
        }
    }
    reader.ue(); // log2_max_frame_num_minus4
    std::uint32_t poc_type = reader.ue();
    if (poc_type == 0) {
        reader.ue(); // log2_max_pic_order_cnt_lsb_minus4
    } else if (poc_type == 1) {
        reader.skip(1); // delta_pic_order_always_zero_flag
        reader.se();    // offset_for_non_ref_pic
        reader.se();    // offset_for_top_to_bottom_field
        std::uint32_t cycle = reader.ue();
        // The count comes from the stream, so reader.ok() ends the loop when the data runs out.
        for (std::uint32_t i = 0; i < cycle && reader.ok(); ++i)
            reader.se(); // offset_for_ref_frame
    }
    reader.ue();    // max_num_ref_frames
    reader.skip(1); // gaps_in_frame_num_value_allowed_flag
    // Sizes are coded in 16-pixel macroblocks less one: 39 gives 40 * 16 = 640.
    std::uint32_t width_mbs = reader.ue() + 1;
    std::uint32_t height_units = reader.ue() + 1;
    if (!reader.ok())
        return 0;
    width_ = static_cast<std::int32_t>(width_mbs * 16);
    height_ = static_cast<std::int32_t>(height_units * 16);
    return 1;
}

// Returns the offset of the first slice in a payload that starts a frame. When there is none, it
// returns the whole length and sets *end, as for a payload holding only parameter sets.
int CParserH264::CheckKeyFrame(int newFrame, int *end, std::int32_t *keyFrame, const std::uint8_t *data, int length,
                               const std::uint8_t *, int, CFrameBuffer &frames)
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
        // Five bytes must remain, the start code and the header byte after it, so data[at] is
        // within the payload on the next round.
        while (next + 5 <= length && !start_code_at(data, next))
            ++next;
        if (next + 5 > length)
            break;
        at = next + 4;
    }
    *end = 1;
    return length;
}

// Returns the number of leading bytes to drop. A payload under two bytes is ignored, leaving the
// flags as they were.
int CParserH264::ParsePayload(int *newFrame, int *end, std::uint8_t *data, int length, CFrameBuffer &frames, int)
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
            // Only the indicator goes, so the payload begins with the rebuilt header: 0x7C 0x85
            // gives 0x60 | 0x05 = 0x65, a key slice. Later fragments drop both bytes and simply
            // continue the data.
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
    // Whatever was collected for an unfinished frame is discarded when the next one starts.
    if (*newFrame == 1)
        frames.ResetCollected();
    return drop;
}
