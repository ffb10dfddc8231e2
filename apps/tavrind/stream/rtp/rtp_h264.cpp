// H.264 packetiser.
#include "rtp_h264.h"

#include "rtp_plan.h"
#include "camera_log.h"

#include <algorithm>
#include <cstring>

namespace {

// One NAL unit of an Annex-B stream: its bytes without the start code.
struct Nal {
    int start = 0;
    int size = 0;
};

// The next NAL unit at or behind `pos` (3- or 4-byte start codes); false when none.
// Zero bytes in front of the following start code are not part of the unit.
bool next_nal(const uint8_t *data, int length, int &pos, Nal &nal)
{
    int i = pos;
    while (i + 3 <= length && !(data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1))
        ++i;
    if (i + 3 > length)
        return false;
    int begin = i + 3;
    int j = begin;
    while (j + 3 <= length && !(data[j] == 0 && data[j + 1] == 0 && data[j + 2] == 1))
        ++j;
    int end = j + 3 <= length ? j : length;
    while (end > begin && data[end - 1] == 0)
        --end;
    nal.start = begin;
    nal.size = end - begin;
    pos = j + 3 <= length ? j : length;
    return true;
}

} // namespace

int h264_get_nal_start(const uint8_t *data, int length, int type)
{
    for (int i = 0; i < length - 3; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1)
            return i;
    }
    VLOG(0, "no found nal start type=%d, but now type=%d, data len=%d, offset=%p\n", type, -1, length,
         static_cast<const void *>(data));
    return -1;
}

int skip_non_frame_header(int channel, const uint8_t *frame, int length)
{
    int pos = h264_get_nal_start(frame, length, 0);
    if (pos < 0)
        return -1;
    for (;;) {
        if (pos + 4 >= length)
            return -1;
        int type = frame[pos + 4] & 0x1f;
        if (type == 1) {
            VLOG(1, "it is a P-frame\n");
            return pos;
        }
        if (type == 5) {
            VLOG(1, "it is a I-frame start pos=%d, %02x, %02x\n", pos, frame[pos + 4],
                 pos + 5 < length ? frame[pos + 5] : 0);
            return pos;
        }
        if (type != 6 && type != 7 && type != 8) {
            VLOG(0, "ch=%d, nal_type=%d, orig data len=%d, current parse pos=%d, offset=%p\n", channel, type, length,
                 pos, static_cast<const void *>(frame));
            return -1;
        }
        int next = h264_get_nal_start(frame + pos + 5, length - pos - 5, type);
        if (next < 0)
            return -1;
        pos += 5 + next;
    }
}

// H.264: each NAL unit in a single NAL unit packet, or in FU-A fragments when it is
// larger than the limit; the marker on the last packet of the access unit.
void rtp_h264_plan(RtpPlan &plan, const uint8_t *frame, int length, int limit, bool skip_parameter_sets)
{
    plan.clear();
    int from = 0;
    if (skip_parameter_sets) {
        int slice = skip_non_frame_header(0, frame, length);
        if (slice > 0)
            from = slice;
        else if (slice < 0 && h264_get_nal_start(frame, length, 0) < 0)
            return; // nothing decodable in it: the frame is left out
    }
    Nal next;
    int pos = from;
    if (!next_nal(frame, length, pos, next))
        return;
    for (;;) {
        Nal nal = next;
        bool last = !next_nal(frame, length, pos, next);
        if (nal.size > 0 && nal.size <= limit) {
            plan.add(static_cast<uint32_t>(nal.start), static_cast<uint32_t>(nal.size), nullptr, 0, last);
        } else if (nal.size > 0) {
            uint8_t header = frame[nal.start];
            uint8_t indicator = static_cast<uint8_t>((header & 0x60) | 28);
            uint8_t type = static_cast<uint8_t>(header & 0x1f);
            int rest = nal.size - 1;
            int at = nal.start + 1;
            bool first = true;
            while (rest > 0) {
                int chunk = std::min(rest, limit - 2);
                bool end = chunk == rest;
                const uint8_t prefix[2] = {indicator, static_cast<uint8_t>((first ? 0x80 : 0) | (end ? 0x40 : 0) | type)};
                plan.add(static_cast<uint32_t>(at), static_cast<uint32_t>(chunk), prefix, 2, last && end);
                at += chunk;
                rest -= chunk;
                first = false;
            }
        }
        if (last)
            return;
    }
}
