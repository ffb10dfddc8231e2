#include "media_source_svc.h"

#include "korrel_log.h"
#include "media_misc.h"

#include "base64.h"
#include "byte_order.h"
#include "camera_root.h"
#include "media_packet_header.h"
#include "unix_socket.h"
#include "unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kConnectAttempts = 50;
constexpr int kReceiveBuffer = 65535;
constexpr time_t kStallSeconds = 3;
constexpr int kVideoStallLimit = 20;  // silent periods in a row before the reboot
constexpr int kAudioStallLimit = 3;   // silent periods before a quiet audio channel is closed
constexpr time_t kRestartPause = 4;   // seconds after a stop before reconnecting
constexpr int kCodecFirstWaitMs = 5000;
constexpr int kCodecPieceWaitMs = 100;
constexpr int kCodecReplyMax = 1024;

time_t default_now() { return time(nullptr); }
void default_reboot()
{
    media_misc_reboot();
    std::exit(255);
}
SvcHooks g_hooks{default_now, default_reboot};
time_t now() { return g_hooks.now(); }

struct SvcSource;

struct SvcChannel {
    SvcSource *owner = nullptr;
    char codec_name[32] = "";
    std::string socket_path;
    uint32_t expected_sequence = 0;
    int kind = 0; // 0 video, 1 audio
    int number = 0;
    UniqueFd fd;
    std::string codec_reply;
    int codec_valid = 0;
    time_t last_data = 0;
    int timeouts = 0;
    int frame_seen = 0;
};

struct SvcSnapshot {
    UniqueFd fd;
    uint8_t header[kMediaPacketHeaderSize];
    std::size_t header_read = 0;
    MediaPacketHeader decoded{};
    uint8_t *buffer = nullptr;
    uint32_t bytes_read = 0;
    bool complete = false;
    time_t last_attempt = 0;
};

struct SvcSource {
    StreamProfileInfo *profile = nullptr;
    UniqueFd inotify;
    int watch = -1;
    std::string profile_name; // "profile%d", the file name in its folder
    bool file_missing_logged = false;
    SvcChannel channel[2];
    int current = 0; // 0 video, 1 audio, -1 snapshot
    time_t stop_time = 0;
    SvcSnapshot snapshot;
    std::string snapshot_request;
};

SvcSource *svc(MediaSource *source) { return static_cast<SvcSource *>(source->priv); }

std::string profile_path(int index) { return camera_path("/tmp/profile" + std::to_string(index)); }

std::string read_profile_file(int index, bool *opened)
{
    std::ifstream file(profile_path(index), std::ios::binary);
    *opened = static_cast<bool>(file);
    if (!file)
        return {};
    std::string text(1024, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    return text;
}

bool wait_fd(int fd, short events, int timeout_ms)
{
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, timeout_ms);
    return r > 0;
}

enum class PeerWait { Ready, Again, GiveUp };

// The waits of one send or receive. Real time, not the test clock: the peer waits are not
// part of the stall rule. A wait that ends with the peer not ready counts once more than
// the stall time has passed since the last count (or the clock went back); after five
// counts the transfer gives up.
struct PeerWaits {
    const char *direction; // "write to" or "read from"
    int retries = 5;
    time_t reference = time(nullptr);

    PeerWait wait(int fd, short events, int wait_ms)
    {
        if (wait_fd(fd, events, wait_ms))
            return PeerWait::Ready;
        time_t t = time(nullptr);
        if (t - reference > kStallSeconds || t < reference) {
            MEDIA_LOG(t < reference ? "%s fd=%d time clock rollback" : "%s fd=%d timeout", direction, fd);
            reference = t;
            if (--retries < 0) {
                MEDIA_LOG("error!! %s tavrind timeout", direction);
                return PeerWait::GiveUp;
            }
        }
        return PeerWait::Again;
    }
};

// Writes all of `data` to a non-blocking connection: 2-s waits, 5 retries of waits that
// last more than 3 s. The count written, or -1 on an error.
long svc_send(int fd, const void *data, std::size_t length)
{
    const auto *bytes = static_cast<const uint8_t *>(data);
    std::size_t done = 0;
    PeerWaits waits{"write to"};
    while (done < length) {
        PeerWait w = waits.wait(fd, POLLOUT, 2000);
        if (w == PeerWait::GiveUp)
            return static_cast<long>(done);
        if (w == PeerWait::Again)
            continue;
        ssize_t n = send(fd, bytes + done, length - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<long>(done);
}

// Reads exactly `length` bytes with waits of `wait_ms`; -1 on an error or the end.
long svc_recv(int fd, void *data, std::size_t length, int wait_ms)
{
    auto *bytes = static_cast<uint8_t *>(data);
    std::size_t done = 0;
    PeerWaits waits{"read from"};
    while (done < length) {
        PeerWait w = waits.wait(fd, POLLIN, wait_ms);
        if (w == PeerWait::GiveUp)
            return static_cast<long>(done);
        if (w == PeerWait::Again)
            continue;
        ssize_t n = recv(fd, bytes + done, length - done, 0);
        if (n == 0)
            return -1;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<long>(done);
}

// The value between <name> and </name>, exact case; empty (and a log line) when absent.
std::string tag_value(const char *text, const char *name, std::size_t limit)
{
    std::string open = std::string("<") + name + ">";
    std::string close = std::string("</") + name + ">";
    const char *start = std::strstr(text, open.c_str());
    const char *end = std::strstr(text, close.c_str());
    if (!start || !end || end < start + open.size()) {
        MEDIA_LOG("not found %s or %s", open.c_str(), close.c_str());
        return {};
    }
    start += open.size();
    std::string value(start, end);
    if (value.size() > limit)
        value.resize(limit);
    return value;
}

bool has_tag(const char *text, const char *name)
{
    std::string open = std::string("<") + name + ">";
    std::string close = std::string("</") + name + ">";
    const char *start = std::strstr(text, open.c_str());
    const char *end = std::strstr(text, close.c_str());
    return start && end && start < end;
}

int hex_decode(const std::string &hex, uint8_t *out, int size)
{
    int count = 0;
    for (std::size_t i = 0; i + 1 < hex.size() && count < size; i += 2)
        out[count++] = static_cast<uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
    return count;
}

void disconnect(SvcChannel &channel)
{
    if (channel.fd.valid()) {
        svc_send(channel.fd.get(), "QUIT", 4);
        channel.fd.reset();
    }
    channel.codec_reply.clear();
}

void close_snapshot(SvcSnapshot &snapshot)
{
    snapshot.fd.reset();
    std::free(snapshot.buffer);
    snapshot.buffer = nullptr;
    snapshot.header_read = 0;
    snapshot.bytes_read = 0;
    snapshot.complete = false;
}

// Sends the stream request and reads the codec reply. 0, or -1 when the request failed.
int stream_request(SvcSource *s, SvcChannel &channel, const std::string &text)
{
    s->snapshot_request = svc_snapshot_request(text);
    std::string request = svc_stream_request(text);
    MEDIA_LOG("Send Msg:%s(len=%zu)", request.c_str(), request.size());
    int fd = channel.fd.get();
    if (svc_send(fd, request.data(), request.size()) <= 0) {
        MEDIA_LOG("Send message fail");
        return -1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (svc_send(fd, "CODEC", 5) != 5)
        return -1;
    std::string reply;
    int wait_ms = kCodecFirstWaitMs;
    while (reply.size() < kCodecReplyMax) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, wait_ms);
        if (r == 0) {
            if (reply.empty())
                return -1;
            break;
        }
        char buf[kCodecReplyMax];
        ssize_t n = r > 0 ? recv(fd, buf, kCodecReplyMax - reply.size(), 0) : -1;
        if (n <= 0) {
            MEDIA_LOG("fail to recv data, ret=%zd, %s", n, std::strerror(errno));
            return -1;
        }
        reply.append(buf, static_cast<std::size_t>(n));
        wait_ms = kCodecPieceWaitMs;
    }
    channel.codec_reply = reply.c_str(); // up to its NUL
    std::string request_text = text;
    if (svc_parse_codec_reply(channel.codec_reply.c_str(), request_text.c_str(), channel.owner->profile,
                              channel.codec_name) != 0) {
        MEDIA_LOG("codec reply without a frame rate: %s", channel.codec_reply.c_str());
        return -1;
    }
    channel.codec_valid = 1;
    return 0;
}

int audio_request(SvcChannel &channel)
{
    char request[64];
    int length = std::snprintf(request, sizeof request, "<asource>%d</asource><Silent>1</Silent>", channel.number);
    if (svc_send(channel.fd.get(), request, static_cast<std::size_t>(length) + 1) != length + 1) {
        MEDIA_LOG("Send '%s' message fail audio sck='%s', source_device=%d", request, channel.socket_path.c_str(),
                  channel.number);
        return -1;
    }
    VLOG(2, "connect to audio '%s' source_device=%d ok\n", request, channel.number);
    return 0;
}

bool profile_changed(SvcSource *s);

// The request text of the video channel: the profile file as it is now. Events of the
// watch that came before this read are dropped (the read sees what they announced), so
// only a change after it makes the source reload. Empty while the stream server has not
// written the file: then nothing is asked for, since a request of our own making would
// take an encoder with settings that are not the profile's.
std::string current_profile_text(SvcSource *s)
{
    if (s->inotify.valid())
        profile_changed(s);
    bool opened = false;
    std::string text = svc_profile_text(read_profile_file(s->profile->index, &opened));
    if (text.empty()) {
        if (!s->file_missing_logged)
            MEDIA_LOG("#Error: The file could not be open. Filename: %s (waiting for it)",
                      profile_path(s->profile->index).c_str());
        s->file_missing_logged = true;
    } else {
        s->file_missing_logged = false;
    }
    return text;
}

// 1 connected, 0 the peer could not be reached (or the profile file is not there yet),
// -1 the request failed.
int connect_channel(SvcChannel &channel, int attempts = kConnectAttempts)
{
    channel.fd.reset();
    if (!channel.owner)
        return -1;
    channel.last_data = now();
    std::string profile_text;
    if (channel.kind == 0) {
        profile_text = current_profile_text(channel.owner);
        if (profile_text.empty())
            return 0;
    }
    std::string path = camera_socket_path(channel.socket_path);
    int fd = -1;
    for (int i = 0; i < attempts; ++i) {
        fd = unix_socket_connect(path.c_str());
        if (fd > 0)
            break;
        fd = -1;
        if (i + 1 < attempts)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (fd < 0) {
        MEDIA_LOG("initial media source '%s' failed ...", channel.socket_path.c_str());
        return 0;
    }
    channel.fd.reset(fd);
    set_receive_buffer_size(fd, kReceiveBuffer);
    set_nonblocking(fd);
    channel.expected_sequence = 0;
    int sent = channel.kind == 0 ? stream_request(channel.owner, channel, profile_text) : audio_request(channel);
    if (sent != 0) {
        MEDIA_LOG("connect to %s failed", channel.socket_path.c_str());
        channel.fd.reset();
        return -1;
    }
    channel.timeouts = 0;
    return 1;
}

void connect_audio(SvcSource *s, int attempts = kConnectAttempts)
{
    StreamProfileInfo *p = s->profile;
    SvcChannel &audio = s->channel[1];
    if (p->audio) {
        audio.owner = s;
        audio.number = p->audio_source;
        connect_channel(audio, attempts);
    } else {
        disconnect(audio);
        audio.owner = nullptr;
    }
}

void watch_profile(SvcSource *s)
{
    std::string path = profile_path(s->profile->index);
    std::string folder = path.substr(0, path.rfind('/'));
    s->profile_name = path.substr(path.rfind('/') + 1);
    s->inotify.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    // tavrind replaces the file by renaming a new one over it: watch the folder for a
    // file of that name being created, written or moved in. The folder, not the file:
    // the file may not exist yet.
    s->watch = s->inotify.valid() ? inotify_add_watch(s->inotify.get(), folder.c_str(),
                                                      IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO)
                                  : -1;
    if (s->watch < 0) {
        MEDIA_LOG("error add watch %s --------------FIXME!!------------------", path.c_str());
        s->inotify.reset();
    }
}

// True when the pending events name the profile file.
bool profile_changed(SvcSource *s)
{
    alignas(inotify_event) char buf[4096];
    bool changed = false;
    for (;;) {
        ssize_t n = read(s->inotify.get(), buf, sizeof buf);
        if (n <= 0)
            break;
        for (char *at = buf; at < buf + n;) {
            auto *event = reinterpret_cast<inotify_event *>(at);
            if (event->len && s->profile_name == event->name)
                changed = true;
            at += sizeof(inotify_event) + event->len;
        }
    }
    return changed;
}

int svc_open(MediaSource *source)
{
    auto *s = new SvcSource;
    source->priv = s;
    s->profile = source->profile;
    SvcChannel &video = s->channel[0];
    video.socket_path = "/tmp/video.sck";
    video.number = s->profile->index;
    video.kind = 0;
    video.owner = s;
    SvcChannel &audio = s->channel[1];
    audio.socket_path = "/tmp/audio.sck";
    audio.kind = 1;
    // The watch comes before the first read of the profile file, so that a file written
    // at any moment after that read is noticed.
    watch_profile(s);
    connect_channel(video);
    connect_audio(s);
    return 0;
}

void svc_start(MediaSource *source)
{
    SvcSource *s = svc(source);
    s->stop_time = 0;
    for (SvcChannel &channel : s->channel) {
        if (!channel.owner || !channel.fd.valid())
            continue;
        svc_send(channel.fd.get(), "START", 5);
        channel.last_data = now();
        MEDIA_LOG("media source svc is starting");
    }
}

void svc_stop(MediaSource *source)
{
    SvcSource *s = svc(source);
    s->stop_time = now();
    for (SvcChannel &channel : s->channel) {
        if (!channel.owner || !channel.fd.valid())
            continue;
        svc_send(channel.fd.get(), "STOP", 4);
        MEDIA_LOG("media source svc is stopped");
    }
}

void svc_close(MediaSource *source)
{
    SvcSource *s = svc(source);
    MEDIA_LOG("%s send QUIT MSG", source->ops->name);
    for (SvcChannel &channel : s->channel)
        disconnect(channel);
    s->inotify.reset();
    s->stop_time = now();
    MEDIA_LOG("%s close", source->ops->name);
    close_snapshot(s->snapshot);
    delete s;
    source->priv = nullptr;
}

void add_fd(PollSet &set, int fd, int &highest)
{
    set.push_back({fd, POLLIN, 0});
    highest = std::max(highest, fd);
}

int svc_fill_fdset(MediaSource *source, PollSet &set)
{
    SvcSource *s = svc(source);
    SvcChannel &video = s->channel[0];
    SvcChannel &audio = s->channel[1];
    int highest = -1;
    if (video.owner && video.fd.valid()) {
        add_fd(set, video.fd.get(), highest);
    } else {
        if (now() - s->stop_time <= kRestartPause)
            return -1;
        video.frame_seen = 0;
        int connected = connect_channel(video);
        connect_audio(s);
        if (connected <= 0)
            return -1;
        svc_start(source);
        MEDIA_LOG("media source svc reconnected profile_id=%d", s->profile->index);
    }
    if (s->inotify.valid())
        add_fd(set, s->inotify.get(), highest);
    SvcSnapshot &snap = s->snapshot;
    if (video.fd.valid() && s->profile->snapshot && video.frame_seen) {
        if (snap.fd.valid()) {
            add_fd(set, snap.fd.get(), highest);
        } else if (snap.last_attempt != now()) {
            snap.last_attempt = now();
            std::string path = camera_socket_path("/tmp/video.sck");
            int fd = unix_socket_connect(path.c_str());
            if (fd <= 0) {
                MEDIA_LOG("%d snapshot failed", s->profile->index);
            } else {
                snap.fd.reset(fd);
                set_nonblocking(fd);
                long r = svc_send(fd, s->snapshot_request.data(), s->snapshot_request.size());
                if (r != static_cast<long>(s->snapshot_request.size())) {
                    MEDIA_LOG("%d snapshot command failed due to %s (r=%ld, prifile_len=%zu)", s->profile->index,
                              std::strerror(errno), r, s->snapshot_request.size());
                    close_snapshot(snap);
                } else {
                    add_fd(set, fd, highest);
                }
            }
        }
    }
    if (s->profile->audio && audio.owner && !audio.fd.valid() && now() - audio.last_data > kStallSeconds) {
        // A closed audio channel comes back while video goes on: one attempt per period,
        // so a missing audio daemon does not hold up the request thread.
        if (connect_channel(audio, 1) > 0 && s->stop_time == 0) {
            svc_send(audio.fd.get(), "START", 5);
            audio.last_data = now();
        }
    }
    if (audio.owner && audio.fd.valid())
        add_fd(set, audio.fd.get(), highest);
    return highest;
}

// The stall watchdog of one channel in a round where poll reported something.
bool channel_ready(SvcSource *s, SvcChannel &channel, std::span<const pollfd> ready)
{
    if (!channel.owner || !channel.fd.valid())
        return false;
    if (media_source_fd_ready(ready, channel.fd.get())) {
        channel.timeouts = 0;
        channel.last_data = now();
        return true;
    }
    time_t t = now();
    if (t - channel.last_data <= kStallSeconds)
        return false;
    char when[32] = "";
    tm local{};
    time_t last = channel.last_data;
    if (localtime_r(&last, &local))
        asctime_r(&local, when);
    when[strcspn(when, "\n")] = '\0';
    channel.last_data = t;
    ++channel.timeouts;
    MEDIA_LOG("%s profile=%d media source timeout: %s, timeout count: %d", channel.socket_path.c_str(),
              s->profile->index, when, channel.timeouts);
    if (channel.kind == 1) {
        // A quiet microphone must not restart the camera: close the audio channel and
        // let a later round connect it again while video goes on.
        if (channel.timeouts >= kAudioStallLimit) {
            MEDIA_LOG("audio source %d silent, reconnecting", channel.number);
            disconnect(channel);
            channel.timeouts = 0;
        }
        return false;
    }
    if (channel.timeouts > kVideoStallLimit) {
        MEDIA_LOG("media source timeout is too many times, so reboot. please fix the bug");
        g_hooks.reboot();
        channel.timeouts = 0;
    }
    return false;
}

// Reads past `count` bytes; false when the connection fails or stays silent.
bool skip_bytes(int fd, uint32_t count)
{
    uint8_t scratch[256];
    while (count > 0) {
        long n = svc_recv(fd, scratch, std::min<std::size_t>(count, sizeof scratch), 3000);
        if (n <= 0)
            return false;
        count -= static_cast<uint32_t>(n);
    }
    return true;
}

// Reads a snapshot's frame header. The snapshot request is not silent, so the video daemon
// first answers with the codec reply of the profile the picture is taken from: "none" for
// a JPEG profile, for an H.264 profile its parameter-set block (32-bit little-endian
// length, SPS, length, PPS). The bytes read, as svc_recv counts them (32 when whole).
long read_snapshot_header(int fd, uint8_t (&header)[kMediaPacketHeaderSize])
{
    constexpr uint32_t kParameterSetMax = 256;
    long n = svc_recv(fd, header, 4, 3000);
    if (n != 4)
        return n;
    bool replied = std::memcmp(header, "none", 4) == 0;
    if (!replied && load_le16(header) != kMediaPacketMagic) {
        for (int set = 0; set < 2; ++set) {
            uint32_t length = load_le32(header);
            if (length == 0 || length > kParameterSetMax)
                return 4; // neither a reply nor a header: reported as a broken header
            if (!skip_bytes(fd, length) || (set == 0 && svc_recv(fd, header, 4, 3000) != 4))
                return -1;
        }
        replied = true;
    }
    if (replied)
        return svc_recv(fd, header, kMediaPacketHeaderSize, 3000);
    long rest = svc_recv(fd, header + 4, kMediaPacketHeaderSize - 4, 3000);
    return rest < 0 ? rest : 4 + rest;
}

// One step of the snapshot read; true when the picture is complete.
bool snapshot_step(SvcSource *s)
{
    SvcSnapshot &snap = s->snapshot;
    int index = s->profile->index;
    int fd = snap.fd.get();
    if (snap.header_read < kMediaPacketHeaderSize) {
        long n = read_snapshot_header(fd, snap.header);
        bool valid = n == static_cast<long>(kMediaPacketHeaderSize) &&
                     media_packet_header_decode(std::span<const uint8_t, kMediaPacketHeaderSize>(snap.header),
                                                &snap.decoded);
        if (!valid) {
            MEDIA_LOG("%d snapshot header error, fd=%d, read_len=%ld(%zu), header=%04X, due to %s", index, fd, n,
                      kMediaPacketHeaderSize, snap.header[0] | snap.header[1] << 8, std::strerror(errno));
            close_snapshot(snap);
            return false;
        }
        snap.header_read = kMediaPacketHeaderSize;
        uint32_t size = snap.decoded.payload_size;
        snap.buffer = size && size <= kSvcMaxPayload ? static_cast<uint8_t *>(std::malloc(size)) : nullptr;
        if (!snap.buffer) {
            MEDIA_LOG("%d snapshot error, fd=%d, payload len=%u, ptr=%p due to %s", index, fd, size,
                      static_cast<void *>(snap.buffer), "a size out of range");
            close_snapshot(snap);
            return false;
        }
    }
    ssize_t n = recv(fd, snap.buffer + snap.bytes_read, snap.decoded.payload_size - snap.bytes_read, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return false;
    if (n <= 0) {
        MEDIA_LOG("%d snapshot failed", index);
        close_snapshot(snap);
        return false;
    }
    snap.bytes_read += static_cast<uint32_t>(n);
    if (snap.bytes_read < snap.decoded.payload_size)
        return false;
    svc_send(fd, "QUIT", 5); // tavrind may have closed already: the failure is expected
    snap.complete = true;
    return true;
}

int svc_process(MediaSource *source, std::span<const pollfd> ready)
{
    SvcSource *s = svc(source);
    if (s->inotify.valid() && media_source_fd_ready(ready, s->inotify.get()) && profile_changed(s)) {
        s->stop_time = now();
        MEDIA_LOG("stream profile%d reload", s->profile->index);
        bool opened = false;
        if (!read_profile_file(s->profile->index, &opened).empty()) {
            for (SvcChannel &channel : s->channel)
                disconnect(channel);
            close_snapshot(s->snapshot);
            return -1;
        }
    }
    if (s->snapshot.fd.valid() && media_source_fd_ready(ready, s->snapshot.fd.get()) && snapshot_step(s)) {
        s->current = -1;
        return 1;
    }
    int last = s->current;
    int next = last == 0 ? 1 : 0;
    if (channel_ready(s, s->channel[next], ready)) {
        s->current = next;
        return 1;
    }
    if (last != -1 && channel_ready(s, s->channel[last], ready))
        return 1;
    return 0;
}

int fail_packet(SvcSource *s)
{
    for (SvcChannel &channel : s->channel)
        disconnect(channel);
    return -1;
}

int svc_get_packet(MediaSource *source, MediaPacket *packet)
{
    SvcSource *s = svc(source);
    *packet = MediaPacket{};
    if (s->current == -1) {
        SvcSnapshot &snap = s->snapshot;
        packet->kind = kPacketJpeg;
        packet->key = 1;
        packet->sec = snap.decoded.seconds;
        packet->usec = snap.decoded.microseconds;
        packet->payload_size = snap.decoded.payload_size;
        packet->payload = snap.buffer;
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
                  n > 1 ? raw[0] | raw[1] << 8 : 0, channel.kind, n, valid ? "payload size out of range" : std::strerror(errno));
        return fail_packet(s);
    }
    if (header.sequence != channel.expected_sequence)
        MEDIA_LOG("svc: %s seq skipped. got %u but we expect is %u", channel.codec_name, header.sequence,
                  channel.expected_sequence);
    channel.expected_sequence = header.sequence + 1;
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
    packet->payload = static_cast<uint8_t *>(std::malloc(header.payload_size));
    long got = packet->payload ? svc_recv(fd, packet->payload, header.payload_size, 2000) : -1;
    if (got != static_cast<long>(header.payload_size)) {
        MEDIA_LOG("failed to get svc media pakcet data(meida=%d, read_len=%ld(expect len=%u), err=%s)", channel.kind,
                  got, header.payload_size, std::strerror(errno));
        std::free(packet->payload);
        packet->payload = nullptr;
        MEDIA_LOG("fd=%d disconnected", fd);
        return fail_packet(s);
    }
    return static_cast<int>(header.payload_size);
}

int svc_free_packet(MediaSource *source, MediaPacket *packet)
{
    SvcSource *s = svc(source);
    if (packet->kind == kPacketJpeg) {
        close_snapshot(s->snapshot); // frees the buffer handed out
    } else {
        std::free(packet->payload);
    }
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

std::string svc_profile_text(const std::string &file_text)
{
    // Up to the first NUL, CR or LF: the file holds one command, and whatever follows
    // such a character must not reach the command server as part of it.
    return file_text.substr(0, file_text.find_first_of(std::string("\0\r\n", 3)));
}

std::string svc_stream_request(const std::string &profile_text) { return profile_text + "<Silent>1</Silent> "; }

std::string svc_snapshot_request(const std::string &profile_text)
{
    return profile_text + "<squality>75</squality><single>1</single> ";
}

int svc_parse_codec_reply(const char *reply, const char *request, StreamProfileInfo *info, char (&codec_name)[32])
{
    std::string codec = tag_value(reply, "Codec", 31);
    info->video_codec = media_source_get_codec_id_by_name(codec.c_str());
    std::string resolution = tag_value(reply, "Resolution", 31);
    info->width = info->height = 0;
    std::sscanf(resolution.c_str(), "%dx%d", &info->width, &info->height);
    info->fps = std::atoi(tag_value(reply, "FPS", 31).c_str());
    std::string sps = has_tag(reply, "SPS") ? tag_value(reply, "SPS", sizeof info->sps_hex - 1) : std::string();
    std::string pps = has_tag(reply, "PPS") ? tag_value(reply, "PPS", sizeof info->pps_hex - 1) : std::string();
    std::snprintf(info->sps_hex, sizeof info->sps_hex, "%s", sps.c_str());
    std::snprintf(info->pps_hex, sizeof info->pps_hex, "%s", pps.c_str());
    info->bitrate = std::atoi(tag_value(reply, "BitRate", 31).c_str());
    info->audio = 0;
    info->audio_codec = -1;
    info->audio_source = -1;
    info->extradata_len = 0;
    info->fmtp[0] = '\0';
    info->sps_len = hex_decode(sps, info->sps, sizeof info->sps);
    info->pps_len = hex_decode(pps, info->pps, sizeof info->pps);
    if (info->sps_len > 0) {
        static constexpr uint8_t kStart[4] = {0, 0, 0, 1};
        uint8_t *out = info->extradata;
        std::memcpy(out, kStart, 4);
        std::memcpy(out + 4, info->sps, info->sps_len);
        std::memcpy(out + 4 + info->sps_len, kStart, 4);
        std::memcpy(out + 8 + info->sps_len, info->pps, info->pps_len);
        info->extradata_len = info->sps_len + info->pps_len + 8;
        char sps64[256], pps64[256];
        b64_encode(info->sps, info->sps_len, sps64, sizeof sps64);
        b64_encode(info->pps, info->pps_len, pps64, sizeof pps64);
        std::snprintf(info->fmtp, sizeof info->fmtp, "profile-level-id=%02X%02X%02X;sprop-parameter-sets=%s,%s",
                      info->sps_len > 1 ? info->sps[1] : 0, info->sps_len > 2 ? info->sps[2] : 0,
                      info->sps_len > 3 ? info->sps[3] : 0, sps64, pps64);
    }
    std::snprintf(codec_name, sizeof codec_name, "%s", tag_value(request, "codec", 31).c_str());
    if (has_tag(request, "asource")) {
        info->audio = 1;
        info->audio_source = std::atoi(tag_value(request, "asource", 31).c_str());
        MEDIA_LOG("asource is set %d in profile %d", info->audio_source, info->index);
        info->audio_codec = media_source_get_codec_id_by_name(tag_value(request, "acodec", 31).c_str());
    }
    return info->fps > 0 ? 0 : -1;
}

void media_source_svc_set_hooks(const SvcHooks &hooks)
{
    g_hooks.now = hooks.now ? hooks.now : default_now;
    g_hooks.reboot = hooks.reboot ? hooks.reboot : default_reboot;
}

void media_source_svc_register() { media_source_register(&kSvcOps); }
