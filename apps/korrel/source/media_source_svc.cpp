/*
 * Drives the operation table of the "sxc" type on the caller's thread, with all state in the
 * SvcSource behind source->priv. A round runs fill_fdset, which also reconnects, then process,
 * which picks what to read and notes it in s->current, then get_packet and free_packet. Channel 0
 * is video and channel 1 is audio, while a current of -1 stands for the snapshot. stop_time links
 * the operations: 0 means running, any other value is the moment from which the reconnect pause
 * counts.
 */
#include "media_source_svc.h"

#include "korrel_log.h"
#include "media_misc.h"
#include "svc_channel.h"
#include "svc_link.h"
#include "svc_profile_file.h"
#include "svc_snapshot.h"
#include "svc_source.h"

#include "byte_order.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr time_t kRestartPause = 4; // seconds after a stop before reconnecting

time_t default_now() { return time(nullptr); }
void default_reboot()
{
    // The exit ends the process even when the reboot call returns.
    media_misc_reboot();
    std::exit(255);
}
SvcHooks g_hooks{default_now, default_reboot};

SvcSource *svc(MediaSource *source) { return static_cast<SvcSource *>(source->priv); }

// A peer that cannot be reached does not fail the open: the result is 0 either way, and
// svc_fill_fdset tries again in later rounds.
int svc_open(MediaSource *source)
{
    auto *s = new SvcSource;
    source->priv = s;
    s->profile = source->profile;
    SvcChannel &video = s->channel[0];
    video.socket_path = "/tmp/video.sck";
    video.number = s->profile->index;
    video.kind = 0;
    // The owner marks a channel as in use, and loops over the channels skip one without it. Audio
    // gets its owner and number in svc_connect_audio, and only if the profile carries audio.
    video.owner = s;
    SvcChannel &audio = s->channel[1];
    audio.socket_path = "/tmp/audio.sck";
    audio.kind = 1;
    // The watch comes before the first read of the profile file, so that a file written
    // at any moment after that read is noticed.
    svc_watch_profile(s);
    svc_connect_channel(video);
    svc_connect_audio(s);
    return 0;
}

void svc_start(MediaSource *source)
{
    SvcSource *s = svc(source);
    // Zero also satisfies the pause test in svc_fill_fdset at once, so a connection lost while
    // running is retried without delay.
    s->stop_time = 0;
    for (SvcChannel &channel : s->channel) {
        if (!channel.owner || !channel.fd.valid())
            continue;
        svc_send(channel.fd.get(), "START", 5);
        // Silence is counted from here, so idle time before the start does not look like a stall.
        channel.last_data = svc_now();
        MEDIA_LOG("media source svc is starting");
    }
}

// The sockets stay open, so svc_start can resume on the same connections. The nonzero stop_time
// keeps an audio channel that reconnects meanwhile from being sent START.
void svc_stop(MediaSource *source)
{
    SvcSource *s = svc(source);
    s->stop_time = svc_now();
    for (SvcChannel &channel : s->channel) {
        if (!channel.owner || !channel.fd.valid())
            continue;
        svc_send(channel.fd.get(), "STOP", 4);
        MEDIA_LOG("media source svc is stopped");
    }
}

// Packets must be given back before this call, since svc_free_packet reaches the pool through
// priv. The snapshot is closed while s still exists.
void svc_close(MediaSource *source)
{
    SvcSource *s = svc(source);
    MEDIA_LOG("%s send QUIT MSG", source->ops->name);
    for (SvcChannel &channel : s->channel)
        svc_disconnect(channel);
    s->inotify.reset();
    s->stop_time = svc_now();
    MEDIA_LOG("%s close", source->ops->name);
    svc_snapshot_close(s);
    delete s;
    source->priv = nullptr;
}

void add_fd(PollSet &set, int fd, int &highest)
{
    set.push_back({fd, POLLIN, 0});
    highest = std::max(highest, fd);
}

// Returns the highest descriptor added, or -1 with nothing added when video is down and could not
// be brought back. Audio alone is not polled.
int svc_fill_fdset(MediaSource *source, PollSet &set)
{
    SvcSource *s = svc(source);
    SvcChannel &video = s->channel[0];
    SvcChannel &audio = s->channel[1];
    int highest = -1;
    if (video.owner && video.fd.valid()) {
        add_fd(set, video.fd.get(), highest);
    } else {
        // With a stop at second 100, rounds up to 104 return here and the one at 105 reconnects.
        if (svc_now() - s->stop_time <= kRestartPause)
            return -1;
        // Holds the snapshot back until the new connection has delivered a video frame.
        video.frame_seen = 0;
        int connected = svc_connect_channel(video);
        svc_connect_audio(s);
        if (connected <= 0)
            return -1;
        svc_start(source);
        MEDIA_LOG("media source svc reconnected profile_id=%d", s->profile->index);
    }
    if (s->inotify.valid())
        add_fd(set, s->inotify.get(), highest);
    if (video.fd.valid() && s->profile->snapshot && video.frame_seen)
        svc_snapshot_poll(s, set, highest);
    // svc_connect_channel sets last_data before it tries, so a failed attempt also has to wait out
    // the whole period.
    if (s->profile->audio && audio.owner && !audio.fd.valid() && svc_now() - audio.last_data > kSvcStallSeconds) {
        // A closed audio channel comes back while video goes on: one attempt per period,
        // so a missing audio daemon does not hold up the request thread.
        if (svc_connect_channel(audio, 1) > 0 && s->stop_time == 0) {
            svc_send(audio.fd.get(), "START", 5);
            audio.last_data = svc_now();
        }
    }
    if (audio.owner && audio.fd.valid())
        add_fd(set, audio.fd.get(), highest);
    return highest;
}

// Returns 1 when svc_get_packet has something to read, 0 when nothing is ready, and -1 after
// dropping the connections for a changed profile. At most one packet is chosen per call.
int svc_process(MediaSource *source, std::span<const pollfd> ready)
{
    SvcSource *s = svc(source);
    if (s->inotify.valid() && media_source_fd_ready(ready, s->inotify.get()) && svc_profile_changed(s)) {
        s->stop_time = svc_now();
        MEDIA_LOG("stream profile%d reload", s->profile->index);
        bool opened = false;
        // A file that is missing or empty at this moment leaves the connections up. Otherwise they
        // are dropped, and svc_fill_fdset asks again with the new text once the pause is over.
        if (!svc_read_profile_file(s->profile->index, &opened).empty()) {
            for (SvcChannel &channel : s->channel)
                svc_disconnect(channel);
            svc_snapshot_close(s);
            return -1;
        }
    }
    if (s->snapshot.fd.valid() && media_source_fd_ready(ready, s->snapshot.fd.get()) && svc_snapshot_step(s)) {
        s->current = -1;
        return 1;
    }
    // The channel not served last goes first, so steady video cannot starve audio: after 0 comes
    // 1, after 1 or a snapshot comes 0.
    int last = s->current;
    int next = last == 0 ? 1 : 0;
    if (svc_channel_ready(s, s->channel[next], ready)) {
        s->current = next;
        return 1;
    }
    if (last != -1 && svc_channel_ready(s, s->channel[last], ready))
        return 1;
    return 0;
}

// After a bad header or a short payload the position in the byte stream is lost, so the
// connections are closed rather than searched for the next frame.
int fail_packet(SvcSource *s)
{
    for (SvcChannel &channel : s->channel)
        svc_disconnect(channel);
    return -1;
}

// One frame of the current channel: its header, then its payload into a pool buffer.
int svc_get_packet(MediaSource *source, MediaPacket *packet)
{
    SvcSource *s = svc(source);
    *packet = MediaPacket{};
    if (s->current == -1) {
        svc_snapshot_packet(s, packet);
        return static_cast<int>(packet->payload_size);
    }
    SvcChannel &channel = s->channel[s->current];
    int fd = channel.fd.get();
    uint8_t raw[kMediaPacketHeaderSize];
    MediaPacketHeader header{};
    long n = svc_recv(fd, raw, sizeof raw, 2000);
    bool valid = n == static_cast<long>(sizeof raw) &&
                 media_packet_header_decode(std::span<const uint8_t, kMediaPacketHeaderSize>(raw), &header);
    if (!valid || header.payload_size == 0 || header.payload_size > kSvcMaxPayload) {
        MEDIA_LOG("failed to get svc media pakcet(header=%04x, meida type=%d, read_len=%ld, err=%s)",
                  n > 1 ? load_le16(raw) : 0, channel.kind, n, valid ? "payload size out of range" : std::strerror(errno));
        return fail_packet(s);
    }
    // A gap is only logged; the frame is still delivered and the count goes on from its number.
    if (header.sequence != channel.expected_sequence)
        MEDIA_LOG("svc: %s seq skipped. got %u but we expect is %u", channel.codec_name, header.sequence,
                  channel.expected_sequence);
    channel.expected_sequence = header.sequence + 1;
    // The microseconds are read as signed and whole seconds are carried over: 2,500,000 adds 2
    // seconds and leaves 500,000, and -1,500,000 takes 1 second off and leaves -500,000.
    long sec = header.seconds, usec = static_cast<int32_t>(header.microseconds);
    if (usec > 999999 || usec < -999999) {
        sec += usec / 1000000;
        usec %= 1000000;
    }
    packet->kind = channel.kind;
    packet->sec = sec;
    packet->usec = usec;
    packet->key = header.key_frame;
    packet->payload_size = header.payload_size;
    packet->sequence = header.sequence + 1;
    channel.frame_seen = 1;
    packet->payload = s->pool.acquire(header.payload_size);
    // A buffer that could not be had counts as a failed read, because the unread payload would
    // otherwise be taken for the next header.
    long got = packet->payload ? svc_recv(fd, packet->payload, header.payload_size, 2000) : -1;
    if (got != static_cast<long>(header.payload_size)) {
        MEDIA_LOG("failed to get svc media pakcet data(meida=%d, read_len=%ld(expect len=%u), err=%s)", channel.kind,
                  got, header.payload_size, std::strerror(errno));
        s->pool.release(packet->payload);
        packet->payload = nullptr;
        MEDIA_LOG("fd=%d disconnected", fd);
        return fail_packet(s);
    }
    return static_cast<int>(header.payload_size);
}

// The kind decides who owns the payload. A packet from a failed read has a null payload, which the
// pool ignores.
int svc_free_packet(MediaSource *source, MediaPacket *packet)
{
    SvcSource *s = svc(source);
    if (packet->kind == kPacketJpeg)
        svc_snapshot_close(s); // gives the picture's buffer back
    else
        s->pool.release(packet->payload);
    packet->payload = nullptr;
    return 0;
}

int svc_is_connected(MediaSource *source)
{
    SvcSource *s = svc(source);
    return s->channel[0].fd.valid() || s->channel[1].fd.valid() ? 1 : 0;
}

const media_source_ops kSvcOps = {
    .name = "sxc",
    .open = svc_open,
    .start = svc_start,
    .stop = svc_stop,
    .get_packet = svc_get_packet,
    .free_packet = svc_free_packet,
    .close = svc_close,
    .fill_fdset = svc_fill_fdset,
    .process = svc_process,
    .is_connected = svc_is_connected,
};

} // namespace

time_t svc_now() { return g_hooks.now(); }

void svc_reboot() { g_hooks.reboot(); }

// The hooks are shared by all sources of this type, so a change affects instances that are already
// open.
void media_source_svc_set_hooks(const SvcHooks &hooks)
{
    g_hooks.now = hooks.now ? hooks.now : default_now;
    g_hooks.reboot = hooks.reboot ? hooks.reboot : default_reboot;
}

void media_source_svc_register() { media_source_register(&kSvcOps); }
