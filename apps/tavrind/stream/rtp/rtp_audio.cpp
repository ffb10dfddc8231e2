// Packetiser of the payloads sent in plain chunks.
#include "rtp_audio.h"

#include "rtp_jpeg.h"
#include "rtp_packetiser.h"
#include "camera_log.h"

#include <algorithm>
#include <cstring>

int Rtsp_Output_Payload_Header(RtpSession *session, const StreamTrack *track, uint8_t *out, const uint8_t *data,
                               int length, RtpJpegHeader *jpeg)
{
    if (session == nullptr || track == nullptr || data == nullptr || out == nullptr) {
        VLOG(0, "DBG : <%s,%s,%d>\n", __FILE__, __func__, __LINE__);
        return 0;
    }
    switch (track->codecId) {
    case CODEC_ID_JPEG:
        return jpeg != nullptr ? jpeg_payload(jpeg, out, data, length) : 0;
    case CODEC_ID_PCM_LE:
        // L16 is big-endian on the wire.
        for (int i = 0; i + 1 < length; i += 2) {
            out[i] = data[i + 1];
            out[i + 1] = data[i];
        }
        return length & ~1;
    case CODEC_ID_MPEG4:
    case CODEC_ID_LEGACY_VIDEO:
    case CODEC_ID_H264:
    case CODEC_ID_PCM_L16:
    case CODEC_ID_G711_ULAW:
    case CODEC_ID_G711_ALAW:
    case CODEC_ID_G726:
        std::memmove(out, data, static_cast<size_t>(length));
        return length;
    case CODEC_ID_AAC:
        return aac_payload(out, data, length);
    case CODEC_ID_AMR_NB:
        return amr_payload(out, data, length);
    default:
        return 0;
    }
}

int aac_payload(uint8_t *out, const uint8_t *chunk, int length)
{
    if (length <= 1)
        return 0;
    out[0] = 0x00;
    out[1] = 0x10; // 16 bits of AU headers
    out[2] = static_cast<uint8_t>(length >> 5);
    out[3] = static_cast<uint8_t>((length << 3) & 0xff);
    std::memmove(out + 4, chunk, static_cast<size_t>(length));
    return length + 4;
}

int amr_payload(uint8_t *out, const uint8_t *chunk, int length)
{
    if (length <= 1)
        return 0;
    out[0] = 0xF0; // CMR 15: no mode request
    std::memmove(out + 1, chunk, static_cast<size_t>(length));
    return length + 1;
}

int rtp_send_chunks(FrameSender &out, RtpSession *session, const StreamTrack *track, const uint8_t *frame, int length)
{
    int limit = session->maxPayload > 0 ? session->maxPayload : kRtpMaxPayload;
    if (track->codecId == CODEC_ID_AAC)
        limit -= 4;
    else if (track->codecId == CODEC_ID_AMR_NB)
        limit -= 1;
    int rest = length;
    const uint8_t *data = frame;
    while (rest > 0) {
        int chunk = std::min(rest, limit);
        int size = Rtsp_Output_Payload_Header(session, track, out.payload(), data, chunk, nullptr);
        if (int r = out.send(size, chunk == rest); r < 0)
            return r;
        data += chunk;
        rest -= chunk;
    }
    return 0;
}
