// JPEG packetiser.
#include "rtp_jpeg.h"

#include "byte_order.h"
#include "rtp_plan.h"
#include "camera_log.h"

#include <algorithm>
#include <cstring>

// Cuts a JPEG frame into RTP packets without copying its scan data. jpeg_header_init walks the
// marker segments up to the start of scan and fills an RtpJpegHeader; rtp_jpeg_plan then steps
// through the remaining bytes, and jpeg_payload_header writes each packet's prefix from that
// state. The shared fragmentOffset ties them together: it must be 0 for the first packet, which
// alone carries the tables, and advance only after a packet's header is written.
void jpeg_header_init(RtpJpegHeader *header, int width, int height, const uint8_t *frame, int length)
{
    std::memset(header, 0, sizeof *header);
    header->type = 1;
    header->q = 255;
    header->scanStart = -1;
    uint8_t tables[4][64];
    bool have[4] = {};
    int pos = 2; // behind SOI
    // Without an SOI the loop never runs, so scanStart stays -1 and the plan ends up empty.
    if (length < 4 || frame[0] != 0xFF || frame[1] != 0xD8)
        pos = length;
    while (pos + 4 <= length) {
        if (frame[pos] != 0xFF) {
            ++pos;
            continue;
        }
        uint8_t marker = frame[pos + 1];
        // Fill bytes: step by one so that the last 0xFF pairs with the marker code.
        if (marker == 0xFF) {
            ++pos;
            continue;
        }
        int size = (frame[pos + 2] << 8) | frame[pos + 3];
        int body = pos + 4;
        int end = pos + 2 + size;
        // The segment length counts its own two bytes, so less than 2 is malformed.
        if (size < 2 || end > length)
            break;
        if (marker == 0xDB) { // DQT: one or more tables
            int p = body;
            while (p + 65 <= end) {
                int precision = frame[p] >> 4;
                int id = frame[p] & 0x0f;
                int bytes = precision == 0 ? 64 : 128;
                if (p + 1 + bytes > end)
                    break;
                if (precision == 0 && id < 4) {
                    std::memcpy(tables[id], frame + p + 1, 64);
                    have[id] = true;
                }
                p += 1 + bytes;
            }
        } else if (marker == 0xC0 && size >= 17) { // SOF0: size and chroma sampling
            height = (frame[body + 1] << 8) | frame[body + 2];
            width = (frame[body + 3] << 8) | frame[body + 4];
            uint8_t luma = frame[body + 7];
            header->type = luma == 0x21 ? 0 : 1;
        } else if (marker == 0xDA) {
            header->scanStart = end;
            break;
        }
        pos = end;
    }
    header->width8 = static_cast<uint8_t>(std::clamp(width / 8, 0, 255));
    header->height8 = static_cast<uint8_t>(std::clamp(height / 8, 0, 255));
    // Stops at the first missing id, so a chrominance table without a luminance one gives
    // tableLength 0.
    for (int id = 0; id < 2 && have[id]; ++id) {
        std::memcpy(header->tables + 64 * id, tables[id], 64);
        header->tableLength += 64;
    }
}

int jpeg_payload_header(const RtpJpegHeader *header, uint8_t *out)
{
    uint8_t *p = out;
    p[0] = 0;
    // 24-bit big-endian offset: 1320 is written as 00 05 28.
    p[1] = static_cast<uint8_t>(header->fragmentOffset >> 16);
    p[2] = static_cast<uint8_t>(header->fragmentOffset >> 8);
    p[3] = static_cast<uint8_t>(header->fragmentOffset);
    p[4] = header->type;
    p[5] = header->q;
    p[6] = header->width8;
    p[7] = header->height8;
    p += kRtpJpegHeaderSize;
    if (header->fragmentOffset == 0) {
        p[0] = 0;
        p[1] = 0;
        store_be16(p + 2, static_cast<uint16_t>(header->tableLength));
        std::memcpy(p + 4, header->tables, static_cast<size_t>(header->tableLength));
        p += 4 + header->tableLength;
    }
    return static_cast<int>(p - out);
}

int jpeg_payload(RtpJpegHeader *header, uint8_t *out, const uint8_t *chunk, int length)
{
    int head = jpeg_payload_header(header, out);
    std::memmove(out + head, chunk, static_cast<size_t>(length));
    header->fragmentOffset += static_cast<uint32_t>(length);
    return head + length;
}

void rtp_jpeg_plan(RtpPlan &plan, const StreamTrack *track, const uint8_t *frame, int length, int limit)
{
    // Cleared first because the caller may reuse a plan, and the early return must leave it empty.
    plan.clear();
    RtpJpegHeader header;
    jpeg_header_init(&header, track->width, track->height, frame, length);
    if (header.scanStart < 0 || header.scanStart >= length) {
        VLOG(0, "JPEG frame without scan data, len=%d: left out\n", length);
        return;
    }
    uint8_t prefix[kRtpJpegHeaderSize + 4 + sizeof header.tables];
    int at = header.scanStart;
    int rest = length - header.scanStart;
    while (rest > 0) {
        // The 8-byte main header is not deducted here, so the caller's limit must allow for it.
        // With limit 1452 and 128 table bytes the first chunk is 1320 and later ones up to 1452,
        // at most 1460 with headers. The limit must exceed 4 + tableLength for the loop to
        // advance.
        int room = header.fragmentOffset == 0 ? limit - 4 - header.tableLength : limit;
        int chunk = std::min(rest, room);
        int head = jpeg_payload_header(&header, prefix);
        plan.add(static_cast<uint32_t>(at), static_cast<uint32_t>(chunk), prefix, static_cast<uint16_t>(head),
                 chunk == rest);
        header.fragmentOffset += static_cast<uint32_t>(chunk);
        at += chunk;
        rest -= chunk;
    }
}
