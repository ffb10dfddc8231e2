/*
 * Keeps the registered demuxers in a linked list threaded through their own next fields, guarded
 * by one mutex. New entries go to the tail, so Demuxer_Probe asks them in order of registration.
 */
#include "stream_demux.h"

#include "stream_demux_avi.h"

#include <mutex>

namespace {

MediaDemuxer *demuxers = nullptr;
std::mutex registry_mutex;

} // namespace

void Demuxer_Register(MediaDemuxer *demuxer)
{
    std::lock_guard lock(registry_mutex);
    demuxer->next = nullptr;
    MediaDemuxer **tail = &demuxers;
    while (*tail != nullptr) {
        if (*tail == demuxer)
            return;
        tail = &(*tail)->next;
    }
    *tail = demuxer;
}

void Demuxer_Register_All()
{
    {
        // The lock ends with this block because Demuxer_Register takes the same non-recursive
        // mutex.
        std::lock_guard lock(registry_mutex);
        if (demuxers != nullptr)
            return;
    }
    Demuxer_Register(&avi_demuxer);
}

MediaDemuxer *Demuxer_Probe(const uint8_t *data)
{
    std::lock_guard lock(registry_mutex);
    for (MediaDemuxer *d = demuxers; d != nullptr; d = d->next) {
        if (d->read_probe != nullptr && d->read_probe(data) != 0)
            return d;
    }
    return nullptr;
}

void demux_packet_release(DemuxPacket *packet)
{
    if (packet != nullptr && packet->release != nullptr)
        packet->release(packet);
}
