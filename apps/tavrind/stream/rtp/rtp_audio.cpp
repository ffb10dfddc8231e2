// Packetiser of the payloads sent in plain chunks.
#include "rtp_audio.h"

#include "rtp_output.h"
#include "rtp_plan.h"

#include <algorithm>
#include <cstring>

int aac_au_header(uint8_t *out, int length)
{
    if (length <= 1)
        return 0;
    out[0] = 0x00;
    out[1] = 0x10; // 16 bits of AU headers
    out[2] = static_cast<uint8_t>(length >> 5);
    out[3] = static_cast<uint8_t>((length << 3) & 0xff);
    return 4;
}

int amr_table_of_contents(uint8_t *out, int length)
{
    if (length <= 1)
        return 0;
    out[0] = 0xF0; // CMR 15: no mode request
    return 1;
}

namespace {

// The chunk behind a payload header of `head` bytes already written at out (0: none, and
// then no payload at all).
int behind_header(int head, uint8_t *out, const uint8_t *chunk, int length)
{
    if (head == 0)
        return 0;
    std::memmove(out + head, chunk, static_cast<size_t>(length));
    return length + head;
}

} // namespace

int aac_payload(uint8_t *out, const uint8_t *chunk, int length)
{
    return behind_header(aac_au_header(out, length), out, chunk, length);
}

int amr_payload(uint8_t *out, const uint8_t *chunk, int length)
{
    return behind_header(amr_table_of_contents(out, length), out, chunk, length);
}

namespace {

// One chunk as a planned packet: its codec's payload header as the prefix and the chunk
// itself as the slice; L16 from little-endian samples is byte-swapped into the prefix (an
// odd last byte is dropped). A chunk with nothing to carry becomes an empty packet.
void plan_chunk(RtpPlan &plan, int codec, const uint8_t *frame, int at, int length, bool marker)
{
    uint8_t head[kRtpMaxPayload];
    auto slice = [&](int prefix) {
        plan.add(static_cast<uint32_t>(at), static_cast<uint32_t>(prefix > 0 ? length : 0), head,
                 static_cast<uint16_t>(prefix), marker);
    };
    switch (codec) {
    case CODEC_ID_PCM_LE: {
        int even = std::min(length, static_cast<int>(sizeof head)) & ~1;
        for (int i = 0; i < even; i += 2) {
            head[i] = frame[at + i + 1];
            head[i + 1] = frame[at + i];
        }
        plan.add(static_cast<uint32_t>(at), 0, head, static_cast<uint16_t>(even), marker);
        return;
    }
    case CODEC_ID_MPEG4:
    case CODEC_ID_LEGACY_VIDEO:
    case CODEC_ID_H264:
    case CODEC_ID_PCM_L16:
    case CODEC_ID_G711_ULAW:
    case CODEC_ID_G711_ALAW:
    case CODEC_ID_G726:
        plan.add(static_cast<uint32_t>(at), static_cast<uint32_t>(length), nullptr, 0, marker);
        return;
    case CODEC_ID_AAC:
        slice(aac_au_header(head, length));
        return;
    case CODEC_ID_AMR_NB:
        slice(amr_table_of_contents(head, length));
        return;
    default:
        plan.add(static_cast<uint32_t>(at), 0, nullptr, 0, marker);
        return;
    }
}

} // namespace

void rtp_chunks_plan(RtpPlan &plan, const StreamTrack *track, const uint8_t *frame, int length, int limit)
{
    plan.clear();
    if (track->codecId == CODEC_ID_AAC)
        limit -= 4;
    else if (track->codecId == CODEC_ID_AMR_NB)
        limit -= 1;
    for (int at = 0, rest = length; rest > 0;) {
        int chunk = std::min(rest, limit);
        plan_chunk(plan, track->codecId, frame, at, chunk, chunk == rest);
        at += chunk;
        rest -= chunk;
    }
}
