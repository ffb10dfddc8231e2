/*
 * Computes the picture size from an H.264 SPS by walking its bit fields in order. The
 * emulation-prevention bytes are removed first, since they would shift every later field. Most
 * fields are read only to get past them, because variable-length codes leave no fixed offset to
 * jump to. A failed read is noticed through the reader's ok() before a size is computed.
 */
#include "h264_sps.h"

#include "bit_reader.h"

#include <vector>

namespace {

// The parameter set's payload without the 03 bytes that keep it free of start codes.
std::vector<std::uint8_t> without_emulation_prevention(std::span<const std::uint8_t> nal)
{
    std::vector<std::uint8_t> out;
    out.reserve(nal.size());
    int zeros = 0;
    for (std::uint8_t byte : nal) {
        // A 3 is dropped only after two zeros: 00 00 03 01 becomes 00 00 01. The count restarts
        // there, so 00 00 03 00 00 03 loses both 3s.
        if (zeros >= 2 && byte == 3) {
            zeros = 0;
            continue;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        out.push_back(byte);
    }
    return out;
}

void skip_scaling_list(BitReader &reader, int size)
{
    int last = 8, next = 8;
    for (int j = 0; j < size && reader.ok(); ++j) {
        // Once next is 0 the rest of the list has no bits in the stream, so reading on would eat
        // the fields behind it.
        if (next != 0)
            next = (last + reader.se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

bool has_chroma_fields(int profile)
{
    for (int p : {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135})
        if (profile == p)
            return true;
    return false;
}

} // namespace

std::optional<H264PictureSize> h264_sps_picture_size(std::span<const std::uint8_t> sps)
{
    const std::vector<std::uint8_t> bytes = without_emulation_prevention(sps);
    if (bytes.size() < 4)
        return std::nullopt;
    const int profile = bytes[1];
    BitReader reader(bytes, 4); // after the NAL header, profile_idc, the constraint flags and level_idc
    reader.ue();                // seq_parameter_set_id
    // Profiles without the chroma fields are 4:2:0, which is format 1.
    std::uint32_t chroma_format = 1;
    bool separate_planes = false;
    if (has_chroma_fields(profile)) {
        chroma_format = reader.ue();
        if (chroma_format == 3)
            separate_planes = reader.bit() == 1;
        reader.ue();    // bit_depth_luma_minus8
        reader.ue();    // bit_depth_chroma_minus8
        reader.skip(1); // qpprime_y_zero_transform_bypass_flag
        if (reader.bit() == 1) {
            // The first six lists have 16 entries and the others 64; only 4:4:4 has twelve lists.
            const int lists = chroma_format == 3 ? 12 : 8;
            for (int i = 0; i < lists && reader.ok(); ++i)
                if (reader.bit() == 1)
                    skip_scaling_list(reader, i < 6 ? 16 : 64);
        }
    }
    reader.ue(); // log2_max_frame_num_minus4
    const std::uint32_t poc_type = reader.ue();
    if (poc_type == 0) {
        reader.ue(); // log2_max_pic_order_cnt_lsb_minus4
    } else if (poc_type == 1) {
        reader.skip(1); // delta_pic_order_always_zero_flag
        reader.se();    // offset_for_non_ref_pic
        reader.se();    // offset_for_top_to_bottom_field
        const std::uint32_t cycle = reader.ue();
        // The count comes from the stream, so ok() is what ends the loop when a damaged set claims
        // a huge cycle.
        for (std::uint32_t i = 0; i < cycle && reader.ok(); ++i)
            reader.se(); // offset_for_ref_frame
    }
    reader.ue();    // max_num_ref_frames
    reader.skip(1); // gaps_in_frame_num_value_allowed_flag
    // Widened to 64 bits before adding 1, so that the largest 32-bit value cannot wrap to 0.
    const std::uint64_t width_mbs = std::uint64_t{reader.ue()} + 1;
    const std::uint64_t height_units = std::uint64_t{reader.ue()} + 1;
    const int frame_mbs_only = static_cast<int>(reader.bit());
    if (frame_mbs_only == 0)
        reader.skip(1); // mb_adaptive_frame_field_flag
    reader.skip(1);     // direct_8x8_inference_flag
    std::uint64_t crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
    if (reader.bit() == 1) {
        crop_left = reader.ue();
        crop_right = reader.ue();
        crop_top = reader.ue();
        crop_bottom = reader.ue();
    }
    if (!reader.ok())
        return std::nullopt;
    // The cropping offsets count in chroma samples (H.264 7.4.2.1.1): two luma samples
    // across and down in 4:2:0, two across in 4:2:2; rows of a field picture count twice.
    const bool subsampled = !separate_planes && (chroma_format == 1 || chroma_format == 2);
    const std::uint64_t unit_x = subsampled ? 2 : 1;
    const std::uint64_t unit_y = (!separate_planes && chroma_format == 1 ? 2 : 1) * (2 - frame_mbs_only);
    const std::uint64_t coded_width = width_mbs * 16;
    // For 1920x1080 in 4:2:0 frames, 68 units give 1088 rows and crop_bottom 4 cuts 4 * 2 = 8.
    // Coded as fields, 34 units give 34 * 16 * 2 = 1088 and crop_bottom 2 cuts 2 * 4 = 8.
    const std::uint64_t coded_height = height_units * 16 * (2 - frame_mbs_only);
    const std::uint64_t cut_x = (crop_left + crop_right) * unit_x;
    const std::uint64_t cut_y = (crop_top + crop_bottom) * unit_y;
    constexpr std::uint64_t kLargest = 16384; // larger than any level allows
    // Checked before the subtraction: a cut as large as the picture would leave 0 or wrap below
    // it.
    if (coded_width > kLargest || coded_height > kLargest || cut_x >= coded_width || cut_y >= coded_height)
        return std::nullopt;
    return H264PictureSize{static_cast<int>(coded_width - cut_x), static_cast<int>(coded_height - cut_y)};
}
