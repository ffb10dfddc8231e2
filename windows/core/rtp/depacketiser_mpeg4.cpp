/*
 * Finds the picture size in MPEG-4 configuration text and recognises key frames in the stream.
 * ParseConfig turns the hexadecimal text into bytes, looks for a video object layer header and
 * walks its bit fields up to width and height. For packets, ParsePayload starts a new collection
 * when the time stamp changed, and CheckKeyFrame then reads the coding type of the first picture
 * start code.
 */
#include "depacketiser_mpeg4.h"

#include "bit_reader.h"

namespace {

constexpr int kMaxConfigText = 256;
constexpr int kShapeRectangular = 0, kShapeGrayscale = 3;

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    // Any other character counts as 0, so malformed text gives wrong bytes but no error.
    return 0;
}

// The VOL header after its start code. Returns 1 with the size for a rectangular layer.
int read_vol(BitReader &reader, std::int32_t &width, std::int32_t &height)
{
    reader.skip(1); // random_accessible_vol
    reader.skip(8); // video_object_type_indication
    std::uint32_t verid = 1;
    if (reader.bit() == 1) { // is_object_layer_identifier
        verid = reader.bits(4);
        reader.skip(3); // video_object_layer_priority
    }
    if (reader.bits(4) == 15) // aspect_ratio_info: extended pixel aspect ratio
        reader.skip(16);
    if (reader.bit() == 1) { // vol_control_parameters
        reader.skip(2);      // chroma_format
        reader.skip(1);      // low_delay
        // 79 bits in all. Skipping more than 32 at once works because the value read is thrown
        // away.
        if (reader.bit() == 1) // vbv_parameters
            reader.skip(15 + 1 + 15 + 1 + 15 + 1 + 3 + 11 + 1 + 15 + 1);
    }
    std::uint32_t shape = reader.bits(2);
    if (shape == kShapeGrayscale && verid != 1)
        reader.skip(4); // video_object_layer_shape_extension
    reader.skip(1);     // marker
    std::uint32_t resolution = reader.bits(16);
    reader.skip(1); // marker
    if (reader.bit() == 1) { // fixed_vop_rate
        // The field is as wide as values below the resolution need: for 30 it is 5 bits, since 32
        // is the first power of two that reaches it. A wrong width would shift the size fields
        // after it.
        int bits = 1;
        while (bits < 16 && (1u << bits) < resolution)
            ++bits;
        reader.skip(bits);
    }
    // The two failures differ for ParseConfig: after another shape the reader is still ok and the
    // search goes on, after running out it stops.
    if (shape != kShapeRectangular || !reader.ok())
        return 0;
    reader.skip(1);
    std::uint32_t w = reader.bits(13);
    reader.skip(1);
    std::uint32_t h = reader.bits(13);
    // Both values are checked before either is stored, so a truncated header leaves the old size
    // in place.
    if (!reader.ok())
        return 0;
    width = static_cast<std::int32_t>(w);
    height = static_cast<std::int32_t>(h);
    return 1;
}

} // namespace

std::vector<std::uint8_t> DecodeHexText(const char *text, std::size_t length)
{
    std::vector<std::uint8_t> bytes(length / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(hex_digit(text[2 * i]) << 4 | hex_digit(text[2 * i + 1]));
    return bytes;
}

int CParserMPEG4::ParseConfig(const std::uint8_t *data, int length)
{
    if (data == nullptr || length <= 0 || length > kMaxConfigText)
        return 0;
    std::vector<std::uint8_t> bytes = DecodeHexText(reinterpret_cast<const char *>(data), static_cast<std::size_t>(length));
    for (std::size_t at = 0; at + 4 <= bytes.size(); ++at) {
        // Layer start codes run from 00 00 01 20 to 00 00 01 2F, hence the comparison of the high
        // nibble alone.
        if (bytes[at] != 0 || bytes[at + 1] != 0 || bytes[at + 2] != 1 || (bytes[at + 3] & 0xF0) != 0x20)
            continue;
        BitReader reader(bytes, at + 4);
        if (read_vol(reader, width_, height_) == 1)
            return 1;
        if (!reader.ok())
            return 0;
        // Another shape: search on after this header.
        at = reader.bit_position() / 8;
    }
    return 0;
}

int CParserMPEG4::CheckKeyFrame(int newFrame, int *, std::int32_t *keyFrame, const std::uint8_t *data, int length,
                                const std::uint8_t *, int, FrameSink &)
{
    // Later packets of a frame keep the answer found in its first one.
    if (newFrame != 1)
        return 0;
    *keyFrame = 0;
    // 00 00 01 B6 (VOP start); any unexpected byte starts the match over.
    static constexpr std::uint8_t kVop[] = {0x00, 0x00, 0x01, 0xB6};
    int matched = 0;
    for (int at = 0; at < length; ++at) {
        if (data[at] != kVop[matched]) {
            matched = 0;
            continue;
        }
        if (++matched == 4) {
            // The type sits in the top two bits of the byte after the start code. If that byte is
            // not in this packet, the frame counts as no key frame.
            if (at + 1 < length && (data[at + 1] & 0xC0) == 0) // vop_coding_type I
                *keyFrame = 1;
            break;
        }
    }
    return 0;
}

// Nothing is dropped, and both flags stay as the caller derived them from time stamp and marker
// bit.
int CParserMPEG4::ParsePayload(int *newFrame, int *, std::uint8_t *, int, FrameSink &frames, int)
{
    if (*newFrame == 1) {
        frames.ResetCollected();
        frames.ForceDecode();
    }
    return 0;
}
