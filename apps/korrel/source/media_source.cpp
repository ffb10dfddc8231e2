/*
 * Keeps a registry of source types and forwards each call on a MediaSource to the function table
 * of its type. A type is registered first, then found by name when a source is created; start,
 * polling, packets and stop go through the same handle until the close frees it. Most table
 * entries may be null, and the wrapper then supplies a default: failure for fetching a packet or
 * filling the poll set, success or "connected" for the others.
 */
#include "media_source.h"

#include "korrel_log.h"

#include <strings.h>

namespace {

// Filled at start-up before any other thread runs.
std::vector<const media_source_ops *> &registry()
{
    static std::vector<const media_source_ops *> types;
    return types;
}

} // namespace

// Names are compared without case, and a second type of the same name is ignored. Only the pointer
// is kept, so the table must live as long as the registry.
void media_source_register(const media_source_ops *ops)
{
    if (!media_source_find(ops->name))
        registry().push_back(ops);
}

const media_source_ops *media_source_find(const char *name)
{
    for (const media_source_ops *ops : registry()) {
        if (strcasecmp(ops->name, name) == 0)
            return ops;
    }
    return nullptr;
}

// Null means an unknown name or a failed open. The type's close is not called after a failed open,
// so open must release what it took itself.
MediaSource *media_source_create(const char *name, StreamProfileInfo *profile)
{
    const media_source_ops *ops = media_source_find(name);
    if (!ops)
        return nullptr;
    auto *source = new MediaSource{nullptr, ops, profile};
    if (ops->open && ops->open(source) != 0) {
        delete source;
        return nullptr;
    }
    return source;
}

void media_source_start(MediaSource *source)
{
    if (source->ops->start)
        source->ops->start(source);
}

void media_source_stop(MediaSource *source)
{
    if (source->ops->stop)
        source->ops->stop(source);
}

int media_source_get_packet(MediaSource *source, MediaPacket *packet)
{
    return source->ops->get_packet ? source->ops->get_packet(source, packet) : -1;
}

int media_source_free_packet(MediaSource *source, MediaPacket *packet)
{
    return source->ops->free_packet ? source->ops->free_packet(source, packet) : 0;
}

void media_source_close(MediaSource *source)
{
    if (source->ops->close)
        source->ops->close(source);
    delete source;
}

int media_source_fill_fdset(MediaSource *source, PollSet &set)
{
    return source->ops->fill_fdset ? source->ops->fill_fdset(source, set) : -1;
}

int media_source_process(MediaSource *source, std::span<const pollfd> ready)
{
    return source->ops->process ? source->ops->process(source, ready) : 0;
}

int media_source_is_connected(MediaSource *source)
{
    return source->ops->is_connected ? source->ops->is_connected(source) : 1;
}

// A null name gives -1, an unknown one is logged and gives 0.
int media_source_get_codec_id_by_name(const char *name)
{
    static const struct {
        const char *name;
        int id;
    } names[] = {
        {"h264", kSourceCodecH264},   {"mpeg4", kSourceCodecMpeg4},       {"jpeg", kSourceCodecJpeg},
        {"mjpeg", kSourceCodecJpeg},  {"AAC", kSourceCodecAac},           {"AMR", kSourceCodecAmr},
        {"pcm", kSourceCodecPcm},     {"g.711_a-law", kSourceCodecAlaw}, {"g.711_u-law", kSourceCodecUlaw},
    };
    if (!name)
        return -1;
    for (const auto &entry : names) {
        if (strcasecmp(entry.name, name) == 0)
            return entry.id;
    }
    MEDIA_LOG("can't map the codec number for %s", name);
    return 0;
}

// Hang-up and error count as ready too, so that the owner gets to read and notice the end of the
// connection.
bool media_source_fd_ready(std::span<const pollfd> ready, int fd)
{
    if (fd < 0)
        return false;
    for (const pollfd &p : ready) {
        if (p.fd == fd)
            return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }
    return false;
}
