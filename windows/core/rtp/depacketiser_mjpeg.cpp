/*
 * Turns RTP JPEG payloads into pictures a normal decoder can open, by building the JPEG header
 * that the payload format leaves out. The packet with fragment offset 0 supplies type, Q, size and
 * perhaps tables; from these ParsePayload has the header built and hands it to the frame sink as
 * the start of the collected frame. Later packets only lose their own payload headers, so that
 * their scan data can follow directly. The picture size is written to the owner with each packet
 * of at least 8 bytes, before the media is reported ready.
 */
#include "depacketiser_mjpeg.h"


#include <algorithm>

namespace {

// RFC 2435 Appendix A: the base tables in zig-zag order.
constexpr std::uint8_t kLumaBase[64] = {
    16, 11, 12, 14, 12,  10,  16, 14,  13,  14,  18, 17,  16,  19,  24,  40,  26,  24,  22,  22,  24, 49,
    35, 37, 29, 40, 58,  51,  61, 60,  57,  51,  56, 55,  64,  72,  92,  78,  64,  68,  87,  69,  55, 56,
    80, 109, 81, 87, 95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99};
constexpr std::uint8_t kChromaBase[64] = {17, 18, 18, 24, 21, 24, 47, 26, 26, 47, 99, 66, 56, 66, 99, 99,
                                          99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                          99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                          99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// ITU-T T.81 Annex K.3: counts per code length and the values of the four tables.
constexpr std::uint8_t kDcLumaCounts[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr std::uint8_t kDcChromaCounts[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr std::uint8_t kDcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr std::uint8_t kAcLumaCounts[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr std::uint8_t kAcLumaValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr std::uint8_t kAcChromaCounts[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr std::uint8_t kAcChromaValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// The high nibble of class_and_id is the class (0 for DC, 1 for AC), the low nibble the table
// number that the scan header refers to. The spans view the constant arrays above and own nothing.
struct HuffmanTable {
    std::uint8_t class_and_id;
    std::span<const std::uint8_t> counts;
    std::span<const std::uint8_t> values;
};
constexpr HuffmanTable kHuffmanTables[] = {
    {.class_and_id = 0x00, .counts = kDcLumaCounts, .values = kDcValues},
    {.class_and_id = 0x10, .counts = kAcLumaCounts, .values = kAcLumaValues},
    {.class_and_id = 0x01, .counts = kDcChromaCounts, .values = kDcValues},
    {.class_and_id = 0x11, .counts = kAcChromaCounts, .values = kAcChromaValues},
};

// JPEG segment fields are big-endian: 1080 is written as 04 38.
void put16(std::vector<std::uint8_t> &out, unsigned value)
{
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void put_quantisation_segment(std::vector<std::uint8_t> &out, int id, std::span<const std::uint8_t> table)
{
    out.insert(out.end(), {0xFF, 0xDB});
    // The segment length counts its own two bytes and the id byte but not the marker, so a table
    // of 64 bytes gives 67. An id below 16 also declares 8-bit table entries.
    put16(out, static_cast<unsigned>(table.size() + 3));
    out.push_back(static_cast<std::uint8_t>(id));
    out.insert(out.end(), table.begin(), table.end());
}

unsigned read16(const std::uint8_t *p) { return static_cast<unsigned>(p[0] << 8 | p[1]); }

} // namespace

// Scales both base tables by one percentage. Quality 25 gives 5000 / 25 = 200, so the first
// luminance entry 16 becomes 32; quality 75 gives 200 - 150 = 50, and 16 becomes 8.
void JpegTablesFromQ(int q, std::uint8_t out[128])
{
    int factor = std::clamp(q, 1, 99);
    int scale = q < 50 ? 5000 / factor : 200 - 2 * factor;
    for (int i = 0; i < 64; ++i) {
        // Rounded to the nearest percent step, then kept within 1 to 255: a divisor of 0 is not
        // valid, and a larger one does not fit the byte.
        out[i] = static_cast<std::uint8_t>(std::clamp((kLumaBase[i] * scale + 50) / 100, 1, 255));
        out[64 + i] = static_cast<std::uint8_t>(std::clamp((kChromaBase[i] * scale + 50) / 100, 1, 255));
    }
}

// The segments come in the order a decoder needs them, and the scan header is last because the
// entropy-coded data of the packets is appended right behind it.
std::vector<std::uint8_t> JpegHeader(int type, int width, int height, int restartInterval,
                                     std::span<const std::uint8_t> tables)
{
    std::vector<std::uint8_t> out;
    // 501 is everything but the table bytes in the largest case: 20 for the start and JFIF, 6 for
    // the restart interval, 10 around two quantisation tables, 19 for the frame header, 432 for
    // the Huffman tables and 14 for the scan header.
    out.reserve(501 + tables.size());
    out.insert(out.end(), {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x01, 0x00, 0x00, 0x01,
                           0x00, 0x01, 0x00, 0x00});
    if (restartInterval != 0) {
        out.insert(out.end(), {0xFF, 0xDD, 0x00, 0x04});
        put16(out, static_cast<unsigned>(restartInterval));
    }
    // Up to 64 bytes count as one table, which then serves all three components; more are split in
    // the middle into luminance and chrominance.
    bool two_tables = tables.size() > 64;
    if (two_tables) {
        std::size_t half = tables.size() / 2;
        put_quantisation_segment(out, 0, tables.first(half));
        put_quantisation_segment(out, 1, tables.subspan(half));
    } else {
        put_quantisation_segment(out, 0, tables);
    }
    std::uint8_t chroma_table = two_tables ? 1 : 0;
    out.insert(out.end(), {0xFF, 0xC0, 0x00, 0x11, 0x08});
    put16(out, static_cast<unsigned>(height));
    put16(out, static_cast<unsigned>(width));
    // Odd types sample luminance 2x2 (4:2:0), even ones 2x1 (4:2:2). Types 64 and up follow the
    // same rule, as adding 64 keeps the parity.
    out.insert(out.end(), {0x03, 0x01, static_cast<std::uint8_t>(type % 2 == 1 ? 0x22 : 0x21), 0x00, 0x02, 0x11,
                           chroma_table, 0x03, 0x11, chroma_table});
    for (const HuffmanTable &table : kHuffmanTables) {
        out.insert(out.end(), {0xFF, 0xC4});
        // Length field, id byte, 16 counts and the values: a DC table gives 3 + 16 + 12 = 31.
        put16(out, static_cast<unsigned>(3 + table.counts.size() + table.values.size()));
        out.push_back(table.class_and_id);
        out.insert(out.end(), table.counts.begin(), table.counts.end());
        out.insert(out.end(), table.values.begin(), table.values.end());
    }
    out.insert(out.end(), {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00});
    return out;
}

int CParserMJPEG::CheckKeyFrame(int, int *, std::int32_t *keyFrame, const std::uint8_t *, int, const std::uint8_t *,
                                int, FrameSink &)
{
    *keyFrame = 1; // every JPEG picture stands alone
    // ParsePayload has already counted all the bytes to drop.
    return 0;
}

// The fragment offset, not the time stamp, decides where a frame starts, so the caller's newFrame
// is overwritten. The end flag is left alone and keeps the marker bit.
int CParserMJPEG::ParsePayload(int *newFrame, int *, std::uint8_t *data, int length, FrameSink &frames, int)
{
    *newFrame = 0;
    if (length < 8)
        return 0;
    std::uint32_t offset = static_cast<std::uint32_t>(data[1] << 16 | data[2] << 8 | data[3]);
    int type = data[4], q = data[5];
    // Sizes travel in units of 8 pixels, so 240 means 1920; a byte of 0 stands for 256 units,
    // which is 2048.
    int width = data[6] != 0 ? data[6] * 8 : 2048;
    int height = data[7] != 0 ? data[7] * 8 : 2048;
    if (width == 544 && height == 1920)
        width = 2592; // 2592 / 8 does not fit the width byte: 324 modulo 256 is 68
    width_ = width;
    height_ = height;
    frames.MarkMediaReady();

    int header = 8, restart_interval = 0;
    // Types from 64 on carry a 4-byte restart header after the main one, in every packet; only its
    // first two bytes, the interval, are used.
    if (type >= 64) {
        if (length < 12)
            return 0;
        restart_interval = static_cast<int>(read16(data + 8));
        header = 12;
    }
    // A continuation packet: the JPEG header is already collected, and only the payload headers
    // have to go.
    if (offset != 0)
        return header;

    std::uint8_t computed[128];
    std::span<const std::uint8_t> tables;
    bool from_q = q < 128;
    if (!from_q) {
        if (length < header + 4)
            return 0;
        unsigned table_length = read16(data + header + 2);
        // Without usable tables in the packet they are computed instead; Q is 128 or more here and
        // is limited to 99 by JpegTablesFromQ.
        if (data[header] != 0 || table_length == 0) {
            from_q = true;
        } else {
            // The tables must lie wholly in this packet. Returning here leaves newFrame at 0 and
            // collects no header.
            if (static_cast<std::size_t>(length) < static_cast<std::size_t>(header) + 4 + table_length)
                return 0;
            tables = {data + header + 4, table_length};
            header += 4 + static_cast<int>(table_length);
        }
    }
    if (from_q) {
        JpegTablesFromQ(q, computed);
        tables = computed;
    }
    std::vector<std::uint8_t> jpeg = JpegHeader(type, width, height, restart_interval, tables);
    // Replaces whatever an unfinished earlier frame left behind. The tables may still point into
    // the packet or the local array, but JpegHeader has copied them by now.
    frames.SetCollected(jpeg.data(), jpeg.size());
    *newFrame = 1;
    return header;
}
